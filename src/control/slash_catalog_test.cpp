// The slash catalog alone, in a private home: real command folders, a plain list of
// skills, a stand-in list of MCP prompts and a real tool registry.
#include "control/command_catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "config/home_test_util.h"
#include "fileutil/test_util.h"
#include "tool/registry.h"

namespace kestrune::control {
namespace {

void CatalogWrite(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  fileutil::testing::WriteFileOrDie(path, data);
}

class SlashCatalogTest : public config::testing::PrivateHomeTest {
 protected:
  SlashCatalogTest() : kh_("KESTRUNE_HOME", home_.Join("kh")) {
    ws_ = std::filesystem::canonical(tmp_.path()).string() + "/ws";
    CatalogWrite(ws_ + "/.kestrune/commands/deploy.md", "---\ndescription: Ship it\n---\nship to $1\n");
    skill::Skill explain;
    explain.name = "explain";
    explain.description = "Explain code";
    explain.body = "Explain it.";
    skills_.enabled = {explain};
  }
  SlashCatalog Make(std::vector<plugin::Prompt> prompts) {
    return SlashCatalog(ws_, skills_, {}, [prompts] { return prompts; }, registry_);
  }
  ScopedEnv kh_;
  fileutil::testing::TempDir tmp_;
  std::string ws_;
  SessionSkills skills_;
  std::shared_ptr<tool::Registry> registry_ = std::make_shared<tool::Registry>();
};

TEST_F(SlashCatalogTest, EachKindIsFoundByItsExactNameAndAReloadReadsTheFoldersAgain) {
  plugin::Prompt review;
  review.name = "mcp__docs__review";
  review.server = "docs";
  review.raw = "review";
  SlashCatalog catalog = Make({review});

  EXPECT_EQ(catalog.CustomCommand("/deploy prod"), std::nullopt);  // nothing loaded yet
  EXPECT_EQ(registry_->Get("slash_command"), nullptr);
  ASSERT_FALSE(catalog.Reload(Context::Background()));
  ASSERT_EQ(catalog.Commands()->size(), 1u);
  EXPECT_EQ(catalog.CustomCommand("/deploy prod"), "ship to prod");
  EXPECT_EQ(catalog.CustomCommand("deploy prod"), "ship to prod");  // one "/" is optional
  EXPECT_EQ(catalog.CustomCommand("/Deploy prod"), std::nullopt);
  EXPECT_NE(registry_->Get("slash_command"), nullptr);  // over the skills and the commands

  auto skill = catalog.RunSkill("/explain the parser");
  ASSERT_TRUE(skill.has_value());
  EXPECT_NE(skill->find("Explain it."), std::string::npos) << *skill;
  EXPECT_EQ(catalog.RunSkill("/deploy prod"), std::nullopt);

  // The prompt is found by its name; a server that cannot give it is an error, not
  // "no such prompt".
  auto missing = catalog.MCPPrompt(Context::Background(), "/mcp__docs__other x");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_FALSE(catalog.MCPPrompt(Context::Background(), "/mcp__docs__review x").has_value());
  EXPECT_FALSE(catalog.ManagementNotice("/mcp"));

  // A reader keeps the list it took while a reload replaces it; an ended context
  // reloads nothing.
  auto before = catalog.Commands();
  std::filesystem::remove(ws_ + "/.kestrune/commands/deploy.md");
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(catalog.Reload(ended));
  EXPECT_EQ(catalog.Commands()->size(), 1u);
  ASSERT_FALSE(catalog.Reload(Context::Background()));
  EXPECT_TRUE(catalog.Commands()->empty());
  EXPECT_EQ(before->size(), 1u);
  EXPECT_EQ(catalog.CustomCommand("/deploy prod"), std::nullopt);
}

TEST_F(SlashCatalogTest, LookupsWhileReloading) {
  SlashCatalog catalog = Make({});
  std::atomic<bool> done{false};
  std::thread reloads([&] {
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(catalog.Reload(Context::Background()));
    done = true;
  });
  while (!done.load()) {
    auto got = catalog.CustomCommand("/deploy x");
    if (got) {
      EXPECT_EQ(*got, "ship to x");
    }
    auto list = catalog.Commands();
    EXPECT_LE(list->size(), 1u);
  }
  reloads.join();
  EXPECT_EQ(catalog.CustomCommand("/deploy x"), "ship to x");
}

}  // namespace
}  // namespace kestrune::control
