/*
 * Builds small packages on disk, parses them with ParseDir and checks what the inventory derives
 * from them. The skill tests share a fixture that writes the manifest next to the given files and
 * turns the references found into short text lines, so a whole scan is compared at once. They
 * cover depth, naming, skipped entries and duplicates; the last test looks at skill roots, hooks
 * and counts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pluginpkg/package.h"
#include "pluginpkg/tree_test_util.h"

namespace kestrune::pluginpkg {
namespace {

using testing::Files;
using testing::WriteTree;

// The skills of a package whose manifest lists skill_paths (JSON) over files.
class SkillScanTest : public ::testing::Test {
 protected:
  // The paths are spliced into the manifest unquoted, so they must already be valid JSON. The
  // files are taken by value because the manifest is appended to them.
  std::vector<SkillRef> Scan(const std::string& skill_paths, Files files) {
    files.push_back({"kestrune-plugin.json", R"({"name":"pk","skills":)" + skill_paths + "}"});
    WriteTree(dir_.path(), files);
    Result<Parsed> got = ParseDir(dir_.path());
    EXPECT_TRUE(got) << got.error().Text();
    // EXPECT_TRUE does not end the function, so this return keeps a failed parse from being
    // dereferenced.
    if (!got) return {};
    const std::vector<SkillRef> skills = PackageInventory(got->package).skills;
    EXPECT_EQ(CapabilityCounts(got->package).skills, skills.size());
    return skills;
  }
  // One line is "invocation run_as description"; without a description it ends in a space, which
  // the expected lists must carry.
  static std::vector<std::string> Lines(const std::vector<SkillRef>& refs) {
    std::vector<std::string> out;
    for (const SkillRef& r : refs) out.push_back(r.invocation + " " + r.run_as + " " + r.description);
    return out;
  }
  // Needs a path below the temporary directory; the extra 1 drops the slash.
  std::string Rel(const SkillRef& r) const { return r.path.substr(dir_.path().size() + 1); }
  fileutil::testing::TempDir dir_;
};

// "skills" is depth 1, so "d" is depth 5 and its SKILL.md is found, while "i" would be depth 6.
// Loose files stop one level earlier: "x3" at depth 4 is listed, "y4" at depth 5 is not.
TEST_F(SkillScanTest, SkillFileDepthAndNames) {
  const std::vector<SkillRef> got =
      Scan(R"("skills")",
           {{"skills/a/b/c/d/SKILL.md", "---\ndescription: four down\n---\n"},
            {"skills/e/f/g/h/i/SKILL.md", "five down"},
            {"skills/my-skill/SKILL.md", "---\nname: has space\n---\n"},
            {"skills/my-skill/extra.md", "not a second skill"},
            {"skills/renamed/SKILL.md", "\xEF\xBB\xBF---\r\nname: other\r\nrunAs: subagent\r\n---\r\n"},
            {"skills/forked/SKILL.md", "---\ncontext: FORK\n---\n"},
            {"skills/agent/SKILL.md", "---\nagent: helper\n---\n"},
            {"skills/loose.MD", "top-level loose file"},
            {"skills/x1/x2/x3/deep.md", "three down"},
            {"skills/y1/y2/y3/y4/deeper.md", "four down, loose"}});
  // "my-skill" keeps its directory's name because "has space" is not a valid one, and extra.md is
  // hidden by the SKILL.md beside it. "renamed" shows up as "other", so its byte order mark and
  // CRLF line ends did not hide the header.
  EXPECT_EQ(Lines(got), (std::vector<std::string>{"/agent subagent ", "/d inline four down", "/deep inline ",
                                                  "/forked subagent ", "/loose inline ", "/my-skill inline ",
                                                  "/other subagent "}));
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(Rel(got[1]), "skills/a/b/c/d/SKILL.md");
}

TEST_F(SkillScanTest, SkippedEntries) {
  // Here the package root itself is the skill path, so the skipped folders are met as entries of
  // the scan.
  const std::vector<SkillRef> got = Scan(R"(".")", {{".hidden.md", "x"},
                                                    {"assets/a/SKILL.md", "x"},
                                                    {"Scripts/s/SKILL.md", "x"},
                                                    {"references/r.md", "x"},
                                                    {"node_modules/n/SKILL.md", "x"},
                                                    {".git/g/SKILL.md", "x"},
                                                    {"README.md", "kept"}});
  EXPECT_EQ(Lines(got), std::vector<std::string>{"/README inline "});
}

TEST_F(SkillScanTest, AnInvalidDirectoryNameFallsBackToTheLooseFile) {
  // "bad name" cannot serve as a fallback, so the directory yields no skill and its files are
  // listed one by one. SKILL.md is then a loose file with the fallback "SKILL", or "declared"
  // where the header says so, and "bad file.md" drops out for its space.
  const std::vector<SkillRef> got =
      Scan(R"(["bad name", "worse name"])", {{"bad name/SKILL.md", "no header"},
                                             {"worse name/SKILL.md", "---\nname: declared\n---\n"},
                                             {"worse name/bad file.md", "a fallback name with a space"}});
  EXPECT_EQ(Lines(got), (std::vector<std::string>{"/SKILL inline ", "/declared inline "}));
}

TEST_F(SkillScanTest, OneReferencePerFile) {
  // Made before Scan writes the files, because the link needs its parent directory.
  std::filesystem::create_directories(dir_.Join("real"));
  // A link below a skill path is not followed, so a loop cannot trap the scan.
  ASSERT_EQ(::symlink("../real", (dir_.Join("real") + "/loop").c_str()), 0);
  // Cleaning the manifest's paths already merges the second and third. The three left reach the
  // same file in separate scans, and the repeats go when the references are merged by path.
  const std::vector<SkillRef> got =
      Scan(R"(["real", "real/s", "./real/s/", "real/s/SKILL.md"])", {{"real/s/SKILL.md", "x"}});
  ASSERT_EQ(Lines(got), (std::vector<std::string>{"/s inline "})) << "two paths reaching one file";
}

TEST(PackageViews, SkillRootsAndHookReferences) {
  fileutil::testing::TempDir dir;
  WriteTree(dir.path(), {{"kestrune-plugin.json", R"({"name":"pk","skills":["b","a"],"hooks":{
    "Stop":[{"command":"s.sh","match":"x","description":"d"}],
    "PreToolUse":[{"contextFile":"c.md"},{"command":"p.sh"}]}})"}});
  Result<Parsed> got = ParseDir(dir.path());
  ASSERT_TRUE(got) << got.error().Text();
  // Neither directory exists; the roots come from the manifest and are sorted.
  EXPECT_EQ(SkillRoots(got->package), (std::vector<std::string>{dir.Join("a"), dir.Join("b")}));
  std::vector<std::string> hooks;
  for (const HookRef& h : PackageInventory(got->package).hooks)
    hooks.push_back(h.event + "|" + h.match + "|" + h.command + "|" + h.context_file + "|" + h.description);
  // Events come in name order, while the two hooks of "PreToolUse" keep the order of the manifest.
  EXPECT_EQ(hooks, (std::vector<std::string>{"PreToolUse|||c.md|", "PreToolUse||p.sh||", "Stop|x|s.sh||d"}));
  const CapabilityCount c = CapabilityCounts(got->package);
  EXPECT_EQ(c.hooks, 3u);
  EXPECT_EQ(c.skills, 0u) << "missing skill directories are passed over";
}

}  // namespace
}  // namespace kestrune::pluginpkg
