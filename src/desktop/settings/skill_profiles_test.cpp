// The skill profiles over real files: the seeded profiles file and its exact bytes,
// the schema check, normalisation, the runtime profiles of both modes with their
// ownership rules, and a writer killed mid-update.
#include "desktop/settings/skill_profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/env.h"
#include "base/filepath.h"
#include "boot/test_util.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "event/event.h"
#include "proc/command.h"

namespace kestrune::desktop {
namespace {

using boot::testing::WriteFile;

// Runs the profiles against real files: path rules, seeding and saved bytes, what each mode
// resolves to, and what survives when processes are killed or compete. The fixture writes the user
// configuration and the profiles file, and the tests then compare results and bytes on disk. The
// two process tests start this same binary again with a filter and an environment variable. The
// SkillProfilesChild tests skip themselves without their variable, so an ordinary run passes over
// them.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SkillProfilesTest : public boot::testing::BootTest {
 protected:
  std::string State() { return DesktopSkillProfilesStateRoot(); }
  // Built from the same state root function as the code under test, so the tests read and write
  // the very file that loads and saves use.
  std::string File() { return filepath::Join(State(), std::string(kDesktopSkillProfilesFile)); }
  void WriteProfiles(const std::string& text) { WriteFile(File(), text); }
  void WriteUser(const std::string& text) { WriteFile(home_.Join("config/config.toml"), text); }
};

TEST_F(SkillProfilesTest, PathsOverlapOnlyAlongWholeElements) {
  // "/a/b" and "/a/bc" share text but no whole element, "/" contains every absolute path, and
  // "~/s" is compared as written, without expansion to a home folder.
  struct Case {
    const char *a, *b;
    bool want;
  } cases[] = {{"/a/b", "/a/bc", false}, {"/a/b", "/a/b/c", true}, {"/a/b/c", "/a/b", true},
               {"/a/b/", " /a//b ", true}, {"", "/a", false},     {"/a", "  ", false},
               {"/", "/x/y", true},         {"~/s", "/home/u/s", false}};
  for (const auto& c : cases)
    EXPECT_EQ(SkillProfilePathsOverlap(c.a, c.b), c.want) << c.a << " | " << c.b;
  // The first three spellings share the canonical form "/a/skills", so the first one stands for
  // them all; the "~" path has a form of its own and stays.
  EXPECT_EQ(UniqueProfileStrings({"/a/skills", "/a/skills/", " /a//skills ", "~/a/skills", ""}, true),
            (std::vector<std::string>{"/a/skills", "~/a/skills"}));
  // Order of first appearance is kept, not sorted, and "has blank" goes because it gives no usable
  // name key.
  EXPECT_EQ(UniqueProfileStrings({"beta", " alpha ", "beta", "has blank", ""}, false),
            (std::vector<std::string>{"beta", "alpha"}));
  // The state root is trimmed and the profile name matched without regard to case; a blank
  // workspace leaves the project root empty.
  auto [global, project] = ManagedSkillProfileRoots(" /s ", "", "STUDENT");
  EXPECT_EQ(global, "/s/skill-profiles/student/global");
  EXPECT_EQ(project, "");
  EXPECT_EQ(ManagedSkillProfileRoots("", "/w", "student"), (std::pair<std::string, std::string>{"", ""}));
  // An unknown profile name counts as "standard", and the workspace "/w/p" becomes the slug
  // "-w-p".
  EXPECT_EQ(ManagedSkillProfileRoots("/s", "/w/p", "other").second, "/s/projects/-w-p/skill-profiles/standard");
}

// Each row starts from what is on disk (nothing, or a file) and shows what loading
// gives, what the file holds afterwards, and what an update does.
TEST_F(SkillProfilesTest, TheFileIsSeededCheckedAndWrittenNormalised) {
  // These values reach only the row with no profiles file. The other rows bring their own file,
  // and their standard section stays empty in the expected bytes.
  WriteUser("[skills]\npaths = [\"/u/skills\"]\ndisabled_skills = [\"zeta\"]\n");
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: missing
    std::string load_err;             // also every update's
    std::string after_update;         // the bytes after an update adding /n/skills to student
  } cases[] = {
      {"missing: seeded from the user file", std::nullopt, "",
       "{\n  \"schemaVersion\": 1,\n  \"standard\": {\n    \"roots\": [\n      \"/u/skills\"\n    ],\n"
       "    \"disabledSkills\": [\n      \"zeta\"\n    ]\n  },\n  \"student\": {\n    \"roots\": [\n"
       "      \"/n/skills\"\n    ]\n  }\n}\n"},
      {"version 0 is 1", "{\"schemaVersion\": 0, \"student\": {\"roots\": [\"/a/skills\", \"/a/skills/\"]}}", "",
       "{\n  \"schemaVersion\": 1,\n  \"standard\": {},\n  \"student\": {\n    \"roots\": [\n      \"/a/skills\",\n"
       "      \"/n/skills\"\n    ]\n  }\n}\n"},
      {"no version is 1", "{\"student\": {\"disabledSkills\": [\"beta\", \"alpha\", \"beta\", \"a b\"]}, \"x\": 1}",
       "",
       "{\n  \"schemaVersion\": 1,\n  \"standard\": {},\n  \"student\": {\n    \"roots\": [\n      \"/n/skills\"\n"
       "    ],\n    \"disabledSkills\": [\n      \"beta\",\n      \"alpha\"\n    ]\n  }\n}\n"},
      {"version 2", "{\"schemaVersion\": 2}", "unsupported desktop Skill profile schema 2", ""},
      {"damaged", "{\"schemaVersion\": ", "decode " + File() + ": ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous row left, so that the row without a file really starts from a
    // missing one.
    std::filesystem::remove(File());
    if (c.file) WriteProfiles(*c.file);
    // Loading comes before updating, so in the first row this call writes the seed and the update
    // then adds to it.
    auto loaded = LoadDesktopSkillProfiles();
    Error update = UpdateDesktopSkillProfile("student", [](DesktopSkillProfileSettings& s) {
      // The blanks around the path show that a save trims what an edit adds: the expected bytes
      // hold "/n/skills".
      s.roots.push_back(" /n/skills ");
      return Error();
    });
    if (!c.load_err.empty()) {
      ASSERT_FALSE(loaded);
      // Only the start is compared, because a decode error goes on with the parser's own message
      // after the path.
      EXPECT_EQ(loaded.error().Text().substr(0, c.load_err.size()), c.load_err);
      EXPECT_EQ(update.Text().substr(0, c.load_err.size()), c.load_err);
      EXPECT_EQ(ReadAll(File()), *c.file) << "a failed load leaves the file";
      // Resolving still gives a student profile from the defaults, and the load error turns up as
      // its warning.
      ResolvedSkillProfile r = ResolveDesktopSkillRuntimeProfile(work_.path(), true);
      EXPECT_NE(r.warnings.Text().find(c.load_err), std::string::npos) << r.warnings.Text();
      EXPECT_EQ(r.profile.key, "student");
      EXPECT_EQ(ReadAll(File()), *c.file) << "resolution repairs nothing";
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->schema_version, 1);
    ASSERT_FALSE(update) << update.Text();
    EXPECT_EQ(ReadAll(File()), c.after_update);
    struct stat st {};
    ASSERT_EQ(::stat(File().c_str(), &st), 0);
    // The mask leaves just the permission bits; the file must be readable and writable by its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A failing edit saves nothing.
  std::filesystem::remove(File());
  // This load writes the seed, so there are real bytes to compare after the refused edit.
  ASSERT_TRUE(LoadDesktopSkillProfiles());
  const std::string before = ReadAll(File());
  Error refused = UpdateDesktopSkillProfile("student", [](DesktopSkillProfileSettings& s) {
    // The section is changed before the edit fails, which proves that the change in memory does
    // not reach the file.
    s.roots = {"/lost"};
    return Error::New("no");
  });
  EXPECT_EQ(refused.Text(), "no");
  EXPECT_EQ(ReadAll(File()), before);
}

TEST_F(SkillProfilesTest, EachModeGetsItsOwnRootsAndNeverTheOthers) {
  const std::string w = work_.path();
  const std::string conventional = filepath::Join(w, ".kestrune", "skills");
  auto [stu_global, stu_project] = ManagedSkillProfileRoots(State(), w, "student");
  auto [std_global, std_project] = ManagedSkillProfileRoots(State(), w, "standard");
  // This path lies below the student's managed global root, so the standard profile must drop it
  // although the user configuration lists it.
  const std::string inside_student = filepath::Join(stu_global, "mine");
  WriteUser("[skills]\npaths = [\"/cfg/skills\", \"" + inside_student +
            "\"]\nexcluded_paths = [\"/cfg/old\"]\ndisabled_skills = [\"zeta\", \"eta\"]\n");
  // One student root is free and one lies inside the workspace's conventional folder, which the
  // standard profile owns. The names hold a duplicate and one with a blank, for normalising to
  // remove.
  WriteProfiles("{\"schemaVersion\": 1, \"student\": {\"roots\": [\"/stu/extra\", \"" + conventional +
                "/deep\"], \"disabledSkills\": [\"beta\", \"alpha\", \"beta\", \"a b\"]}}");
  const std::string file_before = ReadAll(File());

  ResolvedSkillProfile student = ResolveDesktopSkillRuntimeProfile(w, true);
  EXPECT_EQ(student.profile.key, "student");
  EXPECT_EQ(student.profile.explicit_project_paths, (std::vector<std::string>{stu_project}));
  EXPECT_EQ(student.profile.explicit_global_paths, (std::vector<std::string>{stu_global, "/stu/extra"}));
  // The user configuration sets both custom and excluded paths, yet neither may appear in the
  // student's profile.
  EXPECT_TRUE(student.profile.custom_paths.empty());
  EXPECT_TRUE(student.profile.excluded_paths.empty());
  EXPECT_EQ(student.profile.disabled_names, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(student.profile.disable_project_conventions && student.profile.disable_global_conventions);
  EXPECT_EQ(student.profile.project_install_root, stu_project);
  EXPECT_EQ(student.profile.global_install_root, stu_global);
  EXPECT_EQ(student.warnings.Text(),
            "student Skill profile ignored roots owned by the other profile: " + conventional + "/deep");
  EXPECT_EQ(ReadAll(File()), file_before) << "the file keeps the dropped root";

  ResolvedSkillProfile standard = ResolveDesktopSkillRuntimeProfile(w, false);
  EXPECT_EQ(standard.profile.key, "standard");
  EXPECT_EQ(standard.profile.explicit_project_paths, (std::vector<std::string>{std_project}));
  EXPECT_EQ(standard.profile.explicit_global_paths, (std::vector<std::string>{std_global}));
  // Of the two configured paths only the free one is left; the other is named in the warning
  // below.
  EXPECT_EQ(standard.profile.custom_paths, (std::vector<std::string>{"/cfg/skills"}));
  EXPECT_EQ(standard.profile.excluded_paths, (std::vector<std::string>{"/cfg/old"}));
  // These names come from the user configuration, sorted from "zeta", "eta"; none of the student's
  // are among them.
  EXPECT_EQ(standard.profile.disabled_names, (std::vector<std::string>{"eta", "zeta"}));
  EXPECT_FALSE(standard.profile.disable_project_conventions || standard.profile.disable_global_conventions);
  EXPECT_EQ(standard.warnings.Text(),
            "standard Skill profile ignored roots owned by the other profile: " + inside_student);

  // A global tab has no project root of either profile.
  for (bool student_mode : {false, true}) {
    skill::RuntimeProfile global = DesktopSkillRuntimeProfileForMode("", student_mode);
    // The blank project root is removed from the search list, while the install root stays as an
    // empty string.
    EXPECT_TRUE(global.explicit_project_paths.empty());
    EXPECT_EQ(global.project_install_root, "");
    EXPECT_FALSE(global.explicit_global_paths.empty());
  }

  // The profile in a row is the one that would receive the candidate, and the error names the
  // other. "/stu/extra/inner" is refused for "standard" because the student's section lists
  // "/stu/extra".
  struct Check {
    std::string candidate, profile, err;
  } checks[] = {
      {"  ", "student", "Skill root is required"},
      {"", "standard", "Skill root is required"},
      {conventional + "/x", "student",
       "Skill root \"" + conventional + "/x\" overlaps the standard profile root \"" + conventional + "\""},
      {"/stu/extra/inner", "standard",
       "Skill root \"/stu/extra/inner\" overlaps the student profile root \"/stu/extra\""},
      {"/elsewhere/skills", "student", ""},
  };
  for (const auto& c : checks)
    EXPECT_EQ(ValidateSkillRootForProfile(c.candidate, w, c.profile).Text(), c.err) << c.candidate;
}

// The child of the test below, started afresh: it flips the student section between
// two documents as fast as it can until it is killed.
TEST(SkillProfilesChild, UpdatesUntilKilled) {
  if (!Getenv("KESTRUNE_SKILL_PROFILES_CHILD")) GTEST_SKIP() << "the child of SkillProfilesTest.AKilledWriter";
  // The loop has no end of its own: the child stops when it is killed or when an update fails.
  for (int i = 0;; ++i) {
    Error err = UpdateDesktopSkillProfile("student", [i](DesktopSkillProfileSettings& s) {
      // Each update replaces the list, so every complete file has exactly one root, "/odd" or
      // "/even", and anything else would show a torn write.
      s.roots = {i % 2 ? "/odd" : "/even"};
      return Error();
    });
    ASSERT_FALSE(err) << err.Text();
    // The marker appears once the update with i = 20 is saved, so the parent strikes while the
    // child is updating steadily. The variable's value is the marker's path.
    if (i == 20) std::ofstream(Getenv("KESTRUNE_SKILL_PROFILES_CHILD").value()) << "x";
  }
}

TEST_F(SkillProfilesTest, AWriterKilledMidUpdateLeavesTheOldOrTheNewFile) {
  const std::string ready = home_.Join("child-ready");
  // On Linux this link names the running test binary, which lets the child run the same build.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  proc::Command child(Context::Background(), self, {"--gtest_filter=SkillProfilesChild.*"});
  child.env = EnvBuilder::FromCurrent().Set("KESTRUNE_SKILL_PROFILES_CHILD", ready).Entries();
  ASSERT_FALSE(child.Start());
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(ready); }))
      << "the child never wrote its twentieth update";
  // SIGKILL cannot be caught, so the child gets no chance to tidy up. The kernel drops its file
  // lock when it dies, without which the load below would wait for ever.
  ASSERT_FALSE(child.Signal(SIGKILL));
  (void)child.Wait();
  auto loaded = LoadDesktopSkillProfiles();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_EQ(loaded->student.roots.size(), 1u);
  EXPECT_TRUE(loaded->student.roots[0] == "/odd" || loaded->student.roots[0] == "/even") << loaded->student.roots[0];
}

// The child of the test below, started afresh: each of its updates adds one root to
// the student profile or one disabled skill to the standard one, all named by the
// child's tag.
constexpr int kSkillAdderRounds = 40;
// Child "1" in round 3 gives "w1-3". No two updates share a tag, so a lost one can be named when
// the check fails.
std::string SkillAdderTag(const std::string& child, int i) { return "w" + child + "-" + std::to_string(i); }

TEST(SkillProfilesChild, AddsItsOwn) {
  if (!Getenv("KESTRUNE_SKILL_PROFILES_ADDER")) GTEST_SKIP() << "a child of SkillProfilesTest.TwoProcesses";
  const std::string child = Getenv("KESTRUNE_SKILL_PROFILES_ADDER").value();
  for (int i = 0; i < kSkillAdderRounds; ++i) {
    const std::string tag = SkillAdderTag(child, i);
    // Odd rounds add a root to the student section and even rounds a disabled name to the standard
    // one. Both sections are saved as one document, so a save from stale data would lose the other
    // child's entries in either.
    Error err = UpdateDesktopSkillProfile(i % 2 ? "student" : "standard", [&](DesktopSkillProfileSettings& s) {
      (i % 2 ? s.roots : s.disabled_skills).push_back(i % 2 ? "/" + tag : tag);
      return Error();
    });
    ASSERT_FALSE(err) << tag << ": " << err.Text();
  }
}

// Two processes on one state folder updating the profiles at once, one update at a
// time each: every update of both is in the file at the end, the first load's
// seeding included.
TEST_F(SkillProfilesTest, TwoProcessesUpdatingAtOnceLoseNothing) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::unique_ptr<proc::Command>> children;
  for (const char* child : {"0", "1"}) {
    auto& c = children.emplace_back(std::make_unique<proc::Command>(
        Context::Background(), self, std::vector<std::string>{"--gtest_filter=SkillProfilesChild.AddsItsOwn"}));
    c->env = EnvBuilder::FromCurrent().Set("KESTRUNE_SKILL_PROFILES_ADDER", child).Entries();
  }
  // Both commands are built first and then started back to back, so that their updates overlap and
  // they compete for the first load.
  for (auto& c : children) ASSERT_FALSE(c->Start());
  for (auto& c : children) EXPECT_FALSE(c->Wait()) << "a child's update failed";
  auto loaded = LoadDesktopSkillProfiles();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  std::set<std::string> roots(loaded->student.roots.begin(), loaded->student.roots.end());
  std::set<std::string> disabled(loaded->standard.disabled_skills.begin(), loaded->standard.disabled_skills.end());
  for (const char* child : {"0", "1"})
    for (int i = 0; i < kSkillAdderRounds; ++i) {
      const std::string tag = SkillAdderTag(child, i);
      if (i % 2)
        EXPECT_TRUE(roots.contains("/" + tag)) << tag;
      else
        EXPECT_TRUE(disabled.contains(tag)) << tag;
    }
  // Each child has 20 odd and 20 even rounds out of 40, so two children give 40 roots and 40
  // names. The exact sizes also show that nothing else got into the lists.
  EXPECT_EQ(roots.size(), size_t(kSkillAdderRounds));
  EXPECT_EQ(disabled.size(), size_t(kSkillAdderRounds));
}

}  // namespace
}  // namespace kestrune::desktop
