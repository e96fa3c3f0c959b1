#include "pluginpkg/describe.h"

#include <gtest/gtest.h>

#include "pluginpkg/installed.h"
#include "pluginpkg/tree_test_util.h"

namespace kestrune::pluginpkg {
namespace {

class DescribeTest : public ::testing::Test {
 protected:
  DescribeTest() {
    testing::WriteTree(
        home_,
        {
            {"plugins/alpha/kestrune-plugin.json", R"({"name":"alpha","skills":"skills","mcpServers":{
           "db":{"command":"bin/db"},"remote":{"url":"https://r.example"},"void":{}},"hooks":{
           "Stop":[{"command":"stop.sh","match":"Bash","description":"  checks\n  the  end "}],
           "PreToolUse":[{"contextFile":"ctx.md"}]}})"},
            {"plugins/alpha/CLAUDE.md", "context"},
            {"plugins/alpha/.claude/settings.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"agent"}]}]}})"},
            {"plugins/alpha/skills/lint/SKILL.md", "---\ndescription: |\n  finds\n  faults\n---\n"},
            {"plugins/alpha/skills/fork/SKILL.md", "---\ncontext: fork\n---\n"},
            {"plugins/alpha/skills/notes.md", "plain"},
            {"plugins/beta/kestrune-plugin.json", R"({"name":"beta","hooks":{"Stop":[{"command":"s"}]}})"},
            {"plugins/empty/kestrune-plugin.json", R"({"name":"empty"})"},
        });
    EXPECT_FALSE(Upsert(home_, "alpha", "git:alpha", "plugins/alpha", "2.1", "  first line\n\tsecond  ",
                        "kestrune", true));
    EXPECT_FALSE(Upsert(home_, "beta", "", "plugins/beta", "", "", "", false));
    EXPECT_FALSE(Upsert(home_, "empty", "", "plugins/empty", "", "   ", "kestrune", true));
    EXPECT_FALSE(Upsert(home_, "gone", "", "plugins/gone", "", "", "", false));
  }
  fileutil::testing::TempDir tmp_;
  std::string home_ = tmp_.Join("home");
};

TEST_F(DescribeTest, List) {
  EXPECT_EQ(*InstalledListText(home_),
            "plugins (4):\n"
            "  alpha [enabled] - 3 skills / 3 hooks / 3 MCP - first line second\n"
            "  beta [disabled] - 1 hooks\n"
            "  empty [enabled] - no exported capabilities - \n"
            "  gone [disabled] - invalid: no kestrune-plugin.json or .codex-plugin/plugin.json found\n"
            "show details: /plugins show <name>");
}

TEST_F(DescribeTest, ShowEverySection) {
  EXPECT_EQ(
      *InstalledShowText(home_, "alpha"),
      "plugin alpha [enabled]\n"
      "version: 2.1\n"
      "kind: kestrune\n"
      "root: " +
          home_ +
          "/plugins/alpha\n"
          "source: git:alpha\n"
          "capabilities: 3 skills, 3 hooks, 3 MCP servers\n"
          "usage: enabled plugins load into new sessions; use /skills, invoke /<skill>, or ask naturally.\n"
          "skills:\n"
          "  /fork [subagent] - (no description)\n"
          "  /lint [inline] - finds faults\n"
          "  /notes [inline] - (no description)\n"
          "hooks:\n"
          "  PreToolUse match=* - ctx.md\n"
          "  SessionStart match=* - CLAUDE.md - Plugin CLAUDE.md startup context from alpha\n"
          "  Stop match=Bash - stop.sh - checks the end\n"
          "mcpServers:\n"
          "  db [stdio] - bin/db\n"
          "  remote [http] - https://r.example\n"
          "  void [stdio] - \n"
          "warning: .claude/settings.json: skipped unsupported hook type \"agent\" for Stop");
}

TEST_F(DescribeTest, ShowPlainDisabledMissingAndBroken) {
  EXPECT_EQ(
      *InstalledShowText(home_, "empty"),
      "plugin empty [enabled]\n"
      "version: -\n"
      "kind: kestrune\n"
      "root: " +
          home_ +
          "/plugins/empty\n"
          "source: \n"
          "capabilities: 0 skills, 0 hooks, 0 MCP servers\n"
          "usage: enabled plugins load into new sessions; use /skills, invoke /<skill>, or ask naturally.\n"
          "capabilities: no detailed inventory available");
  const std::string beta = *InstalledShowText(home_, "beta");
  EXPECT_TRUE(beta.starts_with("plugin beta [disabled]\nversion: -\nkind: \n")) << beta;
  EXPECT_NE(beta.find("\nusage: enable this plugin before its skills, hooks, or MCP servers participate in "
                      "sessions.\nhooks:\n  Stop match=* - s"),
            std::string::npos)
      << beta;
  EXPECT_EQ(*InstalledShowText(home_, "nope"), "plugin \"nope\" is not installed");
  const Result<std::string> gone = InstalledShowText(home_, "gone");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kErrNoManifest));
}

TEST(DescribeEmpty, NoneInstalledAndUnreadableState) {
  fileutil::testing::TempDir tmp;
  EXPECT_EQ(*InstalledListText(tmp.path()),
            "plugins: none installed\n"
            "install: kestrune plugin install <source> --yes, or use Settings -> Plugins");
  fileutil::testing::WriteFileOrDie(StatePath(tmp.path()), "{");
  EXPECT_FALSE(InstalledListText(tmp.path()));
  EXPECT_FALSE(InstalledShowText(tmp.path(), "x"));
}

TEST(OneLine, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", ""}, {" \n\t ", ""}, {"a", "a"}, {"  a \n\n b\tc  ", "a b c"}};
  for (const Case& c : cases) EXPECT_EQ(detail::oneLine(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kestrune::pluginpkg
