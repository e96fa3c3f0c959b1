/*
 * Pins the built-in skill table, the way a store merges it with skills found on disk, and the
 * widening with code-graph tools. The table is checked by position, so a reordered entry fails
 * even when its text is right. Tests that need files write them into a scratch workspace and build
 * a store from its options; the others work on the returned values or on a registry filled with
 * fake tools. Widening is compared with whole Skill values, which also shows that no other field
 * has changed.
 */
#include "skill/builtins.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "i18n/testing.h"
#include "skill/index.h"
#include "skill/routing.h"
#include "skill/test_util.h"
#include "tool/registry.h"
#include "tool/test_tool.h"

namespace kestrune::skill {
namespace {

// Checks the fields that other code relies on: name, way of running, number of tools and first
// sentence. Bodies are compared by prefix, so later paragraphs can be reworded freely while a
// changed opening fails here.
TEST(Builtins, TableOpeningsAndSizes) {
  struct Row {
    std::string name, run_as, opening;
    size_t tools;
  };
  std::vector<Row> want = {
      {"init", "inline", "This skill is INLINED — you run in the parent loop.", 0},
      {"explore", "subagent", "You are running as an exploration subagent.", 5},
      {"research", "subagent", "You are running as a research subagent.", 6},
      {"install-capability", "inline", "This skill is INLINED.", 0},
      {"review", "subagent", "You are running as a code-review subagent.", 6},
      {"security-review", "subagent", "You are running as a security-review subagent.", 6},
      {"test", "inline", "This skill is INLINED — you run in the parent loop.", 0},
  };
  std::vector<Skill> got = BuiltinSkills();
  // Stops the test on a wrong count, since the loop below indexes both vectors by the size of the
  // expected one.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].run_as, want[i].run_as) << want[i].name;
    EXPECT_EQ(got[i].allowed_tools.size(), want[i].tools) << want[i].name;
    EXPECT_TRUE(strings::HasPrefix(got[i].body, want[i].opening)) << want[i].name;
    EXPECT_EQ(got[i].scope, "builtin");
    EXPECT_EQ(got[i].path, "(builtin)");
  }
  // The counts alone would accept any sixth tool, so the extra one is named here for research and
  // review. It is last because readers() appends it.
  EXPECT_EQ(got[2].allowed_tools.back(), "web_fetch");
  EXPECT_EQ(got[4].allowed_tools.back(), "bash");
}

// The page shows the program's own skills in the interface's language; the model
// still reads their descriptions as the table gives them, whatever that language is.
TEST(Builtins, TheModelReadsTheEnglishDescriptionsInAChineseInterface) {
  const std::vector<std::string> openings = {
      "Bootstrap or refresh this project's AGENTS.md",
      "Explore the codebase in an isolated subagent",
      "Research a question by combining web_fetch + code reading in an isolated subagent.",
      "Install or uninstall Kestrune MCP servers and skills",
      "Review the pending changes (current branch diff by default) in an isolated subagent",
      "Security-focused review of the current branch diff in an isolated subagent",
      "Run the project's test suite, diagnose failures, propose+apply fixes",
  };
  // The reference text is taken before the interface changes language. The scoped object on the
  // next line then stays in force to the end of the test, so the second table and its index block
  // are built under Chinese.
  const std::string english = IndexBlock(BuiltinSkills());
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  std::vector<Skill> got = BuiltinSkills();
  ASSERT_EQ(got.size(), openings.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(strings::HasPrefix(got[i].description, openings[i])) << got[i].name << ": " << got[i].description;
  // Equality alone would also hold if both blocks lacked the descriptions, so the loop after it
  // looks for each opening in the reference text.
  EXPECT_EQ(IndexBlock(got), english);
  for (const std::string& opening : openings) EXPECT_NE(english.find(opening), std::string::npos) << opening;
}

TEST(Builtins, ListedAfterDiscoveredAndHiddenByOptions) {
  testing::Scratch t;
  // The file name gives the skill its name, init, and the argument becomes its description. It
  // therefore competes with the built-in entry of the same name.
  testing::Scratch::Write(t.Work() + "/.kestrune/skills/init.md", testing::Skill("my own init"));
  Options o = t.Opts();
  o.disabled_names = {"test"};
  Store s = New(o);
  size_t builtins = 0;
  // Counts by scope because the list also holds the project's own init. Of seven built-ins, one is
  // disabled and one replaced, which leaves five.
  for (const Skill& k : s.List()) builtins += k.scope == kScopeBuiltin;
  EXPECT_EQ(builtins, 5u);  // "test" disabled, "init" replaced
  EXPECT_EQ(s.Read("init")->description, "my own init");
  o.disable_builtins = true;
  // The disabled name still stands in the options, but with all built-ins off just the project's
  // init remains.
  EXPECT_TRUE(New(o).List().size() == 1);
}

// Follows routing fields from frontmatter to the routed entry. "latest, today" is split at the
// comma and trimmed into two triggers, and "on" is read as true. The built-ins are switched off so
// that the single result must be the file written here.
TEST(Builtins, RoutingReadsTheStoreFields) {
  testing::Scratch t;
  testing::Scratch::Write(
      t.Work() + "/.kestrune/skills/fresh.md",
      testing::Skill("news", "triggers: latest, today\nauto-use: prefer\nneeds-fresh-data: on\n"));
  Options o = t.Opts();
  o.disable_builtins = true;
  auto routed = RoutingSkills(New(o).List());
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].name, "fresh");
  EXPECT_EQ(routed[0].scope, "project");
  EXPECT_EQ(routed[0].triggers, (std::vector<std::string>{"latest", "today"}));
  EXPECT_EQ(routed[0].auto_use, "prefer");
  EXPECT_TRUE(routed[0].needs_fresh_data);
}

// Varies the two properties that CodeGraphReadTools looks at, the name and the read-only flag;
// schema and output are fixed fillers.
tool::ToolPtr flagged(std::string name, bool read_only) {
  return std::make_shared<tool::testing::FakeTool>(std::move(name), R"({"type":"object"})", "fake",
                                                   read_only);
}

TEST(Builtins, CodeGraphWideningOnceAndOnlyForBuiltinReaders) {
  tool::Registry reg;
  // The four tools cover each branch of the filter. Two pass, "rewrite" has the right prefix but
  // is not read-only, and read_file is read-only but lacks the prefix. The one added first sorts
  // second, so the expected order also proves the sort.
  reg.Add(flagged("mcp__codegraph__callers", true));
  reg.Add(flagged("codegraph_impact", true));
  reg.Add(flagged("mcp__codegraph__rewrite", false));
  reg.Add(flagged("read_file", true));
  std::vector<std::string> tools = CodeGraphReadTools(&reg);
  EXPECT_EQ(tools, (std::vector<std::string>{"codegraph_impact", "mcp__codegraph__callers"}));
  EXPECT_TRUE(CodeGraphReadTools(nullptr).empty());

  Skill explore = BuiltinSkills()[1];
  Skill wide = WithCodeGraphTools(tools, explore);
  EXPECT_EQ(wide.allowed_tools, (std::vector<std::string>{"read_file", "ls", "glob", "grep", "code_index",
                                                          "codegraph_impact", "mcp__codegraph__callers"}));
  EXPECT_EQ(wide.body, explore.body + "\n\n" + std::string(kCodeGraphHint));
  // A second widening of a skill that already has the tools and the hint must not repeat either.
  EXPECT_EQ(WithCodeGraphTools(tools, wide), wide);
  EXPECT_EQ(explore, BuiltinSkills()[1]);  // the given skill is not modified

  // Differs from the built-in skill in its scope alone, so an unchanged result shows that the name
  // is not enough.
  Skill discovered = explore;
  discovered.scope = "project";
  EXPECT_EQ(WithCodeGraphTools(tools, discovered), discovered);
  EXPECT_EQ(WithCodeGraphTools(tools, BuiltinSkills()[0]), BuiltinSkills()[0]);
  // Both names are blank and vanish in normalising, so not even the hint may be added.
  EXPECT_EQ(WithCodeGraphTools({" ", ""}, explore), explore);
}

}  // namespace
}  // namespace kestrune::skill
