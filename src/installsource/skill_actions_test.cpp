/*
 * Exercises skill verification, install roots, store options and the link target rule. The fixture
 * writes skills straight into the project's skill folder and builds tools over the same two
 * temporary directories, so verification is tested without running an install. The link rule is a
 * pure path function and is tested by table with made-up paths.
 */
#include "installsource/skill_actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/filepath.h"
#include "fileutil/mkdir.h"
#include "installsource/errors.h"
#include "installsource/test_util.h"

namespace kestrune::installsource {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

class SkillActionTest : public ::testing::Test {
 protected:
  // Each call builds a new tool, so a test can change its profile between calls and see only the
  // later tool affected.
  std::shared_ptr<detail::installSourceTool> Tool(
      std::optional<skill::RuntimeProfile> profile = std::nullopt) {
    return testing::ProfiledTool(ws_.path(), home_.path(), std::move(profile));
  }
  // Places the skill at the path a project-scope install uses when no profile overrides it. The
  // frontmatter must end in a newline, because the closing dashes follow it directly.
  void Installed(const std::string& name, const std::string& frontmatter) {
    const std::string dir = ws_.Join(".kestrune/skills/" + name);
    fileutil::MkdirAllPath(dir, 0700);
    WriteFileOrDie(dir + "/SKILL.md", "---\n" + frontmatter + "---\nbody\n");
  }
  TempDir ws_, home_;
};

TEST_F(SkillActionTest, VerifyFindsTheInstalledSkill) {
  Installed("deploy", "name: deploy\ndescription: ships\n");
  auto t = Tool();
  Action a;
  ASSERT_FALSE(t->verifySkill("project", "deploy", a));
  EXPECT_TRUE(a.discoverable);
  EXPECT_TRUE(a.indexed);
  EXPECT_EQ(a.canonical_path, ws_.Join(".kestrune/skills/deploy/SKILL.md"));
  // The first warning is only read when the check fails, which is when there is one.
  EXPECT_TRUE(a.warnings.empty()) << a.warnings[0];

  // Written after the tool was built: verification has to look at the disk again and not at what
  // it saw for the first skill.
  Installed("bare", "name: bare\n");
  Action bare;
  ASSERT_FALSE(t->verifySkill("project", "bare", bare));
  ASSERT_FALSE(bare.warnings.empty());
  EXPECT_EQ(bare.warnings[0],
            "skill \"bare\" has no description frontmatter; it is installed but the skills index will use a "
            "placeholder");
  ASSERT_EQ(bare.warnings.size(), 2u);  // and what the store said of it
  EXPECT_TRUE(bare.warnings[1].starts_with("warning: skill \"bare\" at ")) << bare.warnings[1];

  Action none;
  // The text is the error kind followed by the detail, and the action must stay unmarked.
  EXPECT_EQ(t->verifySkill("project", "missing", none).Text(),
            "install_source: source is not readable: skill \"missing\" is installed but not discoverable");
  EXPECT_FALSE(none.discoverable);
}

// Covers the default global root, the refusal of a name with a path step in it, and a profile's
// project root taking the default's place.
TEST_F(SkillActionTest, InstallRootsAndStoreOptions) {
  auto t = Tool();
  auto targets = t->skillConflictTargets("deploy", "global");
  ASSERT_TRUE(targets.has_value());
  const std::string root = home_.Join("skills");
  EXPECT_EQ(*targets,
            (std::array<std::string, 3>{root + "/deploy", root + "/deploy/SKILL.md", root + "/deploy.md"}));
  EXPECT_EQ(t->skillCanonicalPath("../x", "project").error().Text(),
            "install_source: manifest did not validate: invalid skill name \"../x\"");

  skill::RuntimeProfile profile;
  profile.key = "focus";
  profile.custom_paths = {"/own"};
  profile.project_install_root = "/profile/skills";
  EXPECT_EQ(*Tool(profile)->skillInstallRoot("project"), "/profile/skills");
  // The profile's own path comes first and the given one is added after it; with the key "student"
  // below, the given path is left out.
  EXPECT_EQ(Tool(profile)->skillStoreOptions({"/given"}, true, nullptr).custom_paths,
            (std::vector<std::string>{"/own", "/given"}));
  profile.key = "student";
  EXPECT_EQ(Tool(profile)->skillStoreOptions({"/given"}, true, nullptr).custom_paths,
            (std::vector<std::string>{"/own"}));
}

// The roots are /home/u and /ws. /home/u2/skill shares its leading text with a root but not a path
// step, and the two ".." rows show that the cleaned path decides.
TEST(IsLinkTargetSafe, Table) {
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {"", false},
      {"rel/skill", true},
      {"/home/u", true},
      {"/ws", true},  // the root itself
      {"/ws/a/../b", true},
      {"/home/u/../x", false},
      {"/home/u2/skill", false},
      {"/etc/skills", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLinkTargetSafe(c.path, "/home/u", "/ws"), c.safe) << c.path;
}

}  // namespace
}  // namespace kestrune::installsource
