// The slash catalog's skill switches alone: a catalog over two skills in a private
// configuration home, with real workspace and user settings files.
#include <gtest/gtest.h>

#include "config/load_test_util.h"
#include "control/command_catalog.h"
#include "fileutil/test_util.h"
#include "tool/registry.h"

namespace kestrune::control {
namespace {

skill::Skill SwitchSkill(std::string name) {
  skill::Skill s;
  s.name = std::move(name);
  s.body = "Do " + s.name + ".";
  return s;
}

SlashCatalog SwitchCatalog(std::string root) {
  SessionSkills skills;
  skills.enabled = {SwitchSkill("deploy")};
  skills.all = {SwitchSkill("deploy"), SwitchSkill("Review")};
  return SlashCatalog(std::move(root), std::move(skills), {}, nullptr, std::make_shared<tool::Registry>());
}

std::string ReadOrNone(const std::string& path) {
  return fileutil::testing::Exists(path) ? fileutil::testing::ReadFileOrDie(path) : "<none>";
}

TEST(SkillSwitches, SavedInTheUserFileAndReadFromTheWorkspace) {
  config::testing::LoadHome home;
  SlashCatalog catalog = SwitchCatalog(home.Root());
  EXPECT_EQ(catalog.SetSkillEnabled("ghost", false).Text(), "unknown skill: ghost");
  EXPECT_EQ(catalog.SetSkillEnabled("   ", false).Text(), "unknown skill:    ");
  EXPECT_EQ(ReadOrNone(home.UserPath()), "<none>");

  // A disabled skill is still known, under its name as the user writes it.
  ASSERT_FALSE(catalog.SetSkillEnabled(" Review  ", false));
  EXPECT_NE(ReadOrNone(home.UserPath()).find("Review"), std::string::npos);
  ASSERT_EQ(catalog.DisabledSkills().size(), 1u);
  EXPECT_EQ(catalog.DisabledSkills()[0].name, "Review");
  EXPECT_FALSE(catalog.SkillEnabled("Review"));
  EXPECT_TRUE(catalog.SkillEnabled("deploy"));
  ASSERT_FALSE(catalog.SetSkillEnabled("Review", true));
  EXPECT_TRUE(catalog.DisabledSkills().empty());
  EXPECT_EQ(ReadOrNone(home.InRoot("kestrune.toml")), "<none>");

  // Another workspace's catalog answers from its own configuration file.
  fileutil::testing::TempDir other;
  fileutil::testing::WriteFileOrDie(other.Join("kestrune.toml"), "[skills]\ndisabled_skills = [\"deploy\"]\n");
  SlashCatalog elsewhere = SwitchCatalog(other.path());
  EXPECT_FALSE(elsewhere.SkillEnabled("deploy"));
  ASSERT_EQ(elsewhere.DisabledSkills().size(), 1u);
  EXPECT_EQ(elsewhere.DisabledSkills()[0].name, "deploy");
  EXPECT_TRUE(catalog.SkillEnabled("deploy"));
}

// A user file that cannot be read is named and kept, never replaced by defaults.
TEST(SkillSwitches, AnUnreadableUserFileIsKept) {
  config::testing::LoadHome home;
  SlashCatalog catalog = SwitchCatalog(home.Root());
  for (std::string unreadable : {"theme = \"dark\"\n[skills\n", "# mine\ndefault_model = 5\n"}) {
    home.WriteUser(unreadable);
    Error err = catalog.SetSkillEnabled("deploy", false);
    EXPECT_NE(err.Text().find(home.UserPath()), std::string::npos) << err.Text();
    EXPECT_EQ(ReadOrNone(home.UserPath()), unreadable);
  }
}

}  // namespace
}  // namespace kestrune::control
