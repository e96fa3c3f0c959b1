/*
 * Runs the skill actions against real temporary folders and reads the results back from disk and
 * from the settings file. Some installs go through the tool's JSON call, planned and then applied
 * by plan id. Others build an Action and pass it straight to apply, which leaves room to change a
 * file or a field between planning and applying. The last test forks two processes that edit one
 * settings file at the same time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/filepath.h"
#include "config/load.h"
#include "config/save.h"
#include "fileutil/mkdir.h"
#include "installsource/errors.h"
#include "installsource/test_util.h"

namespace kestrune::installsource {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// Installs go to the project scope, under the workspace ws_, while most sources lie in src_.
class ApplySkillTest : public testing::InstallHomeTest {
 protected:
  std::shared_ptr<detail::installSourceTool> Tool() {
    return testing::NewTestTool(testing::TestDeps(ws_.path(), ""));
  }
  // Plans args, then applies that plan.
  Json Install(Json args) {
    // The second call repeats the arguments with the planId the first returned, so what is applied
    // is the plan just made.
    auto t = Tool();
    const Json plan = testing::Call(*t, args);
    args["apply"] = true;
    args["planId"] = plan["planId"];
    return testing::Call(*t, args);
  }
  // Takes the whole text, so a test can write frontmatter that lacks a field.
  std::string SkillDir(const std::string& name, const std::string& text) {
    const std::string dir = src_.Join(name);
    fileutil::MkdirAllPath(dir, 0755);
    WriteFileOrDie(dir + "/SKILL.md", text);
    return dir;
  }
  // With no argument this is the install root itself.
  std::string Installed(const std::string& rel = "") const { return ws_.Join(".kestrune/skills/" + rel); }
  // The content is made from the name and not read from source. It is what a one-file copy writes;
  // a folder copy takes its files from source instead.
  SkillCandidate Candidate(const std::string& name, const std::string& source, bool is_dir) {
    return {name, "does " + name, source, filepath::Dir(source), is_dir, testing::SkillText(name)};
  }
  // For a folder copy the action also carries the digest of the source as it is at this moment, so
  // a later change to the folder shows up when it is applied.
  Action SkillAction(std::string_view mode, const SkillCandidate& c) {
    Request req;
    req.scope = "project";
    req.scope_explicit = true;
    return Tool()->skillAction(mode, req, c);
  }

  // Lies outside both the workspace and the home folder, so a link to a skill in here is refused
  // while a copy is allowed.
  TempDir src_;
};

TEST_F(ApplySkillTest, CopiesAFileAndAFolderThatTheStoreThenFinds) {
  WriteFileOrDie(src_.Join("deploy.md"), testing::SkillText("deploy"));
  // A one-file skill gets a folder of its own: deploy.md is installed as deploy/SKILL.md.
  Json file = Install({{"source", src_.Join("deploy.md")}, {"mode", "copy"}});
  ASSERT_EQ(file["status"], "done") << file.dump();
  const Json& a = file["actions"][0];
  EXPECT_EQ(a["target"], Installed("deploy/SKILL.md"));
  EXPECT_EQ(a["discoverable"], true);
  EXPECT_EQ(a["indexed"], true);
  EXPECT_EQ(ReadFileOrDie(Installed("deploy/SKILL.md")), testing::SkillText("deploy"));

  const std::string dir = SkillDir("review", testing::SkillText("review"));
  // A nested file shows that the copy takes the whole tree and not just SKILL.md.
  fileutil::MkdirAllPath(dir + "/notes", 0755);
  WriteFileOrDie(dir + "/notes/check.txt", "look twice\n");
  Json folder = Install({{"source", dir}, {"mode", "copy"}});
  ASSERT_EQ(folder["status"], "done") << folder.dump();
  EXPECT_EQ(ReadFileOrDie(Installed("review/notes/check.txt")), "look twice\n");
}

// A name counts as taken by a folder, by a flat .md file or by a link that leads nowhere. The last
// needs a look at the link itself, since following it would report the name free.
TEST_F(ApplySkillTest, EveryConflictTargetRefusesTheInstall) {
  const std::string src = SkillDir("deploy", testing::SkillText("deploy"));
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string at;
  } cases[] = {
      {"folder", [&] { fileutil::MkdirAllPath(Installed("deploy"), 0755); }, Installed("deploy")},
      {"flat file", [&] { WriteFileOrDie(Installed("deploy.md"), "x"); }, Installed("deploy.md")},
      {"dangling link", [&] { symlink("/nowhere/at/all", Installed("deploy").c_str()); },
       Installed("deploy")},
  };
  for (const auto& c : cases) {
    // The source lies outside the allowed link roots, yet link mode must report the conflict too,
    // because applyLinkSkill looks for a free path before it checks the link's target.
    for (std::string_view mode : {"copy", "link"}) {
      // Each round starts from an empty root, or the error could name what an earlier case left
      // behind.
      std::filesystem::remove_all(Installed());
      fileutil::MkdirAllPath(Installed(), 0755);
      c.make();
      Action a = SkillAction(mode, Candidate("deploy", src, true));
      Error err = Tool()->apply(Context::Background(), a, Request{});
      EXPECT_TRUE(err.Is(kErrTargetExists)) << c.what << " " << mode << ": " << err.Text();
      EXPECT_EQ(err.Text(),
                "install_source: target already exists: skill \"deploy\" already exists at " + c.at)
          << c.what;
    }
  }
  // The skill's own SKILL.md in a folder that the store would read.
  std::filesystem::remove_all(Installed());
  fileutil::MkdirAllPath(Installed("deploy"), 0755);
  auto t = Tool();
  auto targets = t->skillConflictTargets("deploy", "project");
  ASSERT_TRUE(targets.has_value());
  // The second target is the path freeSkillPath returns as the canonical one, so installs depend
  // on this order.
  EXPECT_EQ((*targets)[1], Installed("deploy/SKILL.md"));
}

// The digest is taken from the staged copy and compared with the planned one. On a mismatch the
// staging folder is removed before any rename, so the skill's name never appears in the install
// root.
TEST_F(ApplySkillTest, AFolderChangedAfterPlanningIsNotInstalled) {
  const std::string dir = SkillDir("deploy", testing::SkillText("deploy"));
  WriteFileOrDie(dir + "/run.sh", "echo safe\n");
  Action a = SkillAction("copy", Candidate("deploy", dir, true));
  // Same path and same length, so only the content can give the change away.
  WriteFileOrDie(dir + "/run.sh", "echo other\n");
  Error err = Tool()->apply(Context::Background(), a, Request{});
  EXPECT_TRUE(err.Is(kErrHostDenied)) << err.Text();
  EXPECT_FALSE(std::filesystem::exists(Installed("deploy")));
}

TEST_F(ApplySkillTest, LinksOnlyInsideTheWorkspaceOrHome) {
  const std::string inside = ws_.Join("mine/deploy");
  fileutil::MkdirAllPath(inside, 0755);
  WriteFileOrDie(inside + "/SKILL.md", testing::SkillText("deploy"));
  Action ok = SkillAction("link", Candidate("deploy", inside, true));
  ASSERT_FALSE(Tool()->apply(Context::Background(), ok, Request{}));
  EXPECT_EQ(std::filesystem::read_symlink(Installed("deploy")).string(), inside);
  EXPECT_TRUE(ok.discoverable);
  // For a folder skill the target is the link that stands for the folder, not the SKILL.md inside
  // it.
  EXPECT_EQ(ok.target, Installed("deploy"));

  // Planned as it was given; the apply step itself raises the risk when it refuses.
  const std::string outside = SkillDir("other", testing::SkillText("other"));
  Action bad = SkillAction("link", Candidate("other", outside, true));
  // Set low with one reason of its own, to show that the refusal raises the level and adds its
  // reason after those already there.
  bad.risk_level = "low";
  bad.risk_reasons = {"symlink to a foreign path"};
  Error err = Tool()->apply(Context::Background(), bad, Request{});
  EXPECT_EQ(err.Text(), "install_source: link target escapes skill roots: skill \"other\" source " + outside +
                            " is outside " + ws_.path() + " and " + home_.path());
  EXPECT_EQ(bad.risk_level, "high");
  EXPECT_EQ(bad.risk_reasons,
            (std::vector<std::string>{"symlink to a foreign path",
                                      "link target is an absolute path outside the project or home root"}));
  // Asks about the name itself; a plain exists() would follow a link and miss one that dangles.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Installed("other"))));
}

TEST_F(ApplySkillTest, RegisteringARoot) {
  const std::string root = src_.path();
  SkillDir("alpha", testing::SkillText("alpha"));
  // Has a name but no description, so it is found and draws a warning, not an error.
  SkillDir("bare", "---\nname: bare\n---\nbody\n");
  fileutil::MkdirAllPath(KH(), 0700);
  // The same folder written differently.
  WriteFileOrDie(UserConfig(), "[skills]\npaths = [\"" + root + "/./\"]\n");
  auto t = Tool();
  Action a = t->skillRootAction(root, {"alpha", "bare"}, Request{});
  a.config_path = UserConfig();
  ASSERT_FALSE(t->apply(Context::Background(), a, Request{}));
  // The root was already listed under another spelling, so no second entry is added and the user's
  // spelling stays.
  EXPECT_EQ(config::LoadForEdit(UserConfig()).skills.paths, (std::vector<std::string>{root + "/./"}));
  EXPECT_TRUE(a.discoverable);
  EXPECT_TRUE(a.indexed);
  EXPECT_EQ(a.target, root);
  // The first skill named in the action gives the path; "bare" comes second and does not replace
  // it.
  EXPECT_EQ(a.canonical_path, root + "/alpha/SKILL.md");
  EXPECT_EQ(a.warnings, (std::vector<std::string>{
                            "skill \"bare\" has no description frontmatter; it is installed but the skills "
                            "index will use a placeholder"}));

  // The settings are edited before the skills are looked up, so this fails with the root already
  // written.
  Action missing = t->skillRootAction(ws_.Join("none"), {"ghost"}, Request{});
  missing.config_path = UserConfig();
  EXPECT_EQ(t->apply(Context::Background(), missing, Request{}).Text(),
            "install_source: source is not readable: skill \"ghost\" was registered but is not discoverable");
  EXPECT_EQ(config::LoadForEdit(UserConfig()).skills.paths,
            (std::vector<std::string>{root + "/./", ws_.Join("none")}));  // and stays registered
}

TEST_F(ApplySkillTest, ASettingsFileThatDoesNotParseIsNeverReplaced) {
  fileutil::MkdirAllPath(KH(), 0700);
  WriteFileOrDie(UserConfig(), "[skills\npaths = 1\n");
  auto t = Tool();
  // With no skills named there is nothing to look up, so the error can only come from the settings
  // edit.
  Action a = t->skillRootAction(src_.path(), {}, Request{});
  a.config_path = UserConfig();
  Error err = t->apply(Context::Background(), a, Request{});
  EXPECT_TRUE(err.Text().find(UserConfig()) != std::string::npos) << err.Text();
  EXPECT_EQ(ReadFileOrDie(UserConfig()), "[skills\npaths = 1\n");
}

TEST_F(ApplySkillTest, Removals) {
  auto t = Tool();
  // A skill already gone is removed.
  Action gone = testing::MakeAction("skill", "remove_skill", "deploy", "project");
  // The install root does not exist yet either. applyRemoveSkill then takes no lock, clears the
  // target and reports success.
  gone.target = Installed("deploy");
  EXPECT_FALSE(t->apply(Context::Background(), gone, Request{}));
  EXPECT_EQ(gone.target, "");
  // A linked skill loses its link, never what it points to.
  const std::string dir = SkillDir("deploy", testing::SkillText("deploy"));
  fileutil::MkdirAllPath(Installed(), 0755);
  ASSERT_EQ(symlink(dir.c_str(), Installed("deploy").c_str()), 0);
  Action link = testing::MakeAction("skill", "remove_skill", "deploy", "project");
  link.target = Installed("deploy");
  EXPECT_FALSE(t->apply(Context::Background(), link, Request{}));
  // Checks for the link itself, while the next line checks that the folder it pointed to is still
  // whole.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Installed("deploy"))));
  EXPECT_TRUE(std::filesystem::exists(dir + "/SKILL.md"));

  fileutil::MkdirAllPath(KH(), 0700);
  WriteFileOrDie(UserConfig(), "[skills]\npaths = [\"" + src_.path() + "\", \"/kept\"]\n");
  Action root = testing::MakeAction("skill", "remove_skill_root", "deploy", "global");
  root.config_path = UserConfig();
  // The trailing slash differs from the path in the file and must still match it. The other path
  // listed there stays.
  root.target = src_.path() + "/";
  EXPECT_FALSE(t->apply(Context::Background(), root, Request{}));
  EXPECT_EQ(config::LoadForEdit(UserConfig()).skills.paths, (std::vector<std::string>{"/kept"}));
  EXPECT_TRUE(std::filesystem::exists(dir));

  for (std::string_view kind : {"skill", "mcp", "plugin"}) {
    Action empty =
        testing::MakeAction(std::string(kind), std::string("remove_") + std::string(kind) + "_x", "", "");
    // The made-up names remove_mcp_x and remove_plugin_x reach the unknown action errors. For
    // skills a real action is put in, so its check for an empty target is reached instead.
    empty.action = kind == "skill" ? "remove_skill" : empty.action;
    Error err = t->apply(Context::Background(), empty, Request{});
    if (kind == "skill") {
      EXPECT_EQ(err.Text(),
                "install_source: manifest did not validate: remove_skill action is missing target");
    } else {
      EXPECT_EQ(err.Text(),
                "unknown " + std::string(kind) + " action \"remove_" + std::string(kind) + "_x\"");
    }
  }
  Action other = testing::MakeAction("theme", "install", "x", "");
  EXPECT_EQ(t->apply(Context::Background(), other, Request{}).Text(),
            "unknown install action kind \"theme\"");
  // No config_path is set: the missing target is refused before any settings file is opened.
  Action root_no_target = testing::MakeAction("skill", "remove_skill_root", "x", "");
  EXPECT_EQ(t->apply(Context::Background(), root_no_target, Request{}).Text(),
            "install_source: manifest did not validate: remove_skill_root action is missing target");
}

// Two processes registering roots in one settings file at once keep every root.
TEST_F(ApplySkillTest, ConcurrentRegistrationsKeepEveryRoot) {
  fileutil::MkdirAllPath(KH(), 0700);
  WriteFileOrDie(UserConfig(), "[skills]\npaths = []\n");
  constexpr int kEach = 6;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    // The child counts failures instead of asserting, as a failed assertion would be noted only in
    // its own copy of the test state. At most six can fail, which fits in an exit status.
    if (children[c] == 0) {
      auto t = Tool();
      int failed = 0;
      for (int i = 0; i < kEach; ++i) {
        // The roots are r0-0 to r0-5 and r1-0 to r1-5, so no two registrations are the same. None
        // of these folders exists, which is fine as no skills are named.
        Action a =
            t->skillRootAction(ws_.Join("r" + std::to_string(c) + "-" + std::to_string(i)), {}, Request{});
        a.config_path = UserConfig();
        if (t->apply(Context::Background(), a, Request{})) ++failed;
      }
      // Leaves without running destructors or exit handlers, so the child neither deletes the
      // temporary folders the parent still uses nor goes on to run further tests.
      _exit(failed);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Two processes with six roots each make 12; an edit that overwrote the other process's would
  // leave fewer.
  EXPECT_EQ(config::LoadForEdit(UserConfig()).skills.paths.size(), 2u * kEach);
}

}  // namespace
}  // namespace kestrune::installsource
