/*
 * Checks the path from skill records and tool contracts through catalogue entries and routing to
 * the rendered block. MakeSkill and Catalogue build the input the way the program's usage example
 * does, and Lines flattens a result into one string, so that a single comparison covers which
 * entries were chosen, their policies and their order. The first tests pin how entries are cleaned
 * and named, since routing matches on those fields. The last ones compare the block's text, which
 * is what ends up in the prompt.
 */
#include "capability/route.h"

#include <gtest/gtest.h>

namespace kestrune::capability {
namespace {

// An empty auto_use leaves the policy to SkillEntries, which answers "prefer" for a skill with
// triggers and "suggest" for one without.
Skill MakeSkill(std::string name, std::vector<std::string> triggers = {},
                std::string auto_use = "", std::vector<std::string> negative = {}) {
  Skill s;
  s.name = std::move(name);
  s.scope = "project";
  s.triggers = std::move(triggers);
  s.auto_use = std::move(auto_use);
  s.negative_triggers = std::move(negative);
  return s;
}

// The presence of run_skill in the contract is what makes skills "ready"; a test that wants them
// "configured" passes other tools or none.
const std::vector<tool::ContractEntry> kWithSkillTools = {{"run_skill", "runs", true, "{}"}};

// Tools come first and skills last, so entries.back() is the last skill given. The same tool list
// goes to both builders, because it also decides the skills' status.
std::vector<Entry> Catalogue(const std::vector<Skill>& skills,
                             const std::vector<tool::ContractEntry>& tools = kWithSkillTools) {
  auto entries = ToolEntries(tools);
  auto skill_entries = SkillEntries(skills, tools);
  entries.insert(entries.end(), skill_entries.begin(), skill_entries.end());
  return entries;
}

// Reasons are left out, so a case here cannot tell which rule produced a match; only the block
// tests see the reason texts.
std::string Lines(const std::vector<RouteCandidate>& cs) {
  std::string out;
  for (const auto& c : cs) out += c.entry.id + " " + c.policy + "|";
  return out;
}

TEST(SkillEntries, DefaultsCleaningAndConnectSource) {
  // The triggers cover trimming, a blank and a duplicate that shows only after trimming: " a " and
  // "a" become one "a", and "b" keeps its place after it. The policy is trimmed and lower-cased as
  // well.
  auto s = MakeSkill("fmt", {" a ", "", "a", "b"}, " PREFER ");
  s.cost = " low ";
  // An unknown policy is not kept: without triggers it falls back to "suggest".
  auto none = MakeSkill("plain", {}, "bogus");
  auto ready = SkillEntries({s, none}, kWithSkillTools);
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0].id, "skill:fmt");
  EXPECT_EQ(ready[0].triggers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ready[0].auto_use, "prefer");
  EXPECT_EQ(ready[0].cost, "low");
  EXPECT_EQ(ready[0].status, "ready");
  EXPECT_EQ(ready[0].connect_source, "");
  EXPECT_EQ(ready[1].auto_use, "suggest");
  // With a trigger and no policy of its own, the default rises to "prefer".
  EXPECT_EQ(SkillEntries({MakeSkill("t", {"x"})}, {})[0].auto_use, "prefer");

  // read_file is not a skill tool, so the same skill now has to be connected first, through the
  // source "skills".
  auto configured = SkillEntries({s}, {{"read_file", "", true, "{}"}});
  EXPECT_EQ(configured[0].status, "configured");
  EXPECT_EQ(configured[0].connect_source, "skills");
  EXPECT_EQ(configured[0].tool_name, "run_skill");
}

// The name is split into server and tool, which are joined by a slash in id and name, while
// tool_name keeps the full registered name.
TEST(ToolEntries, SplitsMCPNames) {
  auto entries = ToolEntries({{"read_file", " reads ", true, "{}"},
                              {"mcp__github__search_issues", "s", true, "{}"},
                              {"mcp____x", "", false, "{}"}});
  EXPECT_EQ(entries[0].id, "tool:read_file");
  EXPECT_EQ(entries[0].description, "reads");
  EXPECT_TRUE(entries[0].read_only);
  EXPECT_EQ(entries[1].id, "mcp-tool:github/search_issues");
  EXPECT_EQ(entries[1].kind, "mcp-tool");
  EXPECT_EQ(entries[1].name, "github/search_issues");
  EXPECT_EQ(entries[1].source, "github");
  EXPECT_EQ(entries[1].connect_name, "github");
  EXPECT_EQ(entries[1].tool_name, "mcp__github__search_issues");
  EXPECT_EQ(entries[2].kind, "tool");  // empty server: not an MCP name
}

struct RouteCase {
  std::string name;
  std::string text;
  std::vector<Skill> skills;
  std::vector<tool::ContractEntry> tools;
  std::string want;  // "id policy|" per candidate
};

TEST(Route, Table) {
  // Three servers tell the rules apart: github answers to the GitHub words, docs only to fresh
  // data through "fetch", and db to neither, since write_row contains none of search, fetch and
  // read. Only naming its server reaches db.
  const std::vector<tool::ContractEntry> gh = {{"run_skill", "", true, "{}"},
                                               {"mcp__github__search_issues", "", true, "{}"},
                                               {"mcp__docs__fetch_page", "", true, "{}"},
                                               {"mcp__db__write_row", "", false, "{}"}};
  // Each case starts from its own catalogue, and an empty want means that nothing may be routed.
  // Where two tools match alike, as in the fresh data cases, docs comes before github because
  // their ids are compared.
  const std::vector<RouteCase> cases = {
      {"slash mention beats off", "please /review this", {MakeSkill("review", {}, "off")},
       kWithSkillTools, "skill:review require|"},
      {"use .. skill", "Use Deploy skill now", {MakeSkill("deploy")}, kWithSkillTools,
       "skill:deploy require|"},
      {"using .. skill", "using deploy skill", {MakeSkill("deploy")}, kWithSkillTools,
       "skill:deploy require|"},
      {"chinese spaced", "请使用 deploy skill", {MakeSkill("deploy")}, kWithSkillTools,
       "skill:deploy require|"},
      {"chinese 用 spaced", "用 deploy skill", {MakeSkill("deploy")}, kWithSkillTools,
       "skill:deploy require|"},
      {"chinese 技能", "请使用部署技能", {MakeSkill("部署")}, kWithSkillTools,
       "skill:部署 require|"},
      {"chinese 用..技能", "用部署技能", {MakeSkill("部署")}, kWithSkillTools,
       "skill:部署 require|"},
      {"off with trigger", "ship it", {MakeSkill("deploy", {"ship"}, "off")}, kWithSkillTools, ""},
      {"trigger default prefer", "please SHIP it", {MakeSkill("deploy", {"Ship"})},
       kWithSkillTools, "skill:deploy prefer|"},
      {"trigger explicit suggest", "ship", {MakeSkill("deploy", {"ship"}, "suggest")},
       kWithSkillTools, "skill:deploy suggest|"},
      {"trigger require", "ship", {MakeSkill("deploy", {"ship"}, "require")}, kWithSkillTools,
       "skill:deploy require|"},
      {"no trigger no mention", "hello", {MakeSkill("deploy")}, kWithSkillTools, ""},
      {"negative beats explicit", "/deploy but not prod",
       {MakeSkill("deploy", {}, "", {"Not Prod"})}, kWithSkillTools, ""},
      {"review words english", "do a code review", {MakeSkill("review")}, kWithSkillTools,
       "skill:review prefer|"},
      {"review words chinese", "帮我看看这个", {MakeSkill("review")}, kWithSkillTools,
       "skill:review prefer|"},
      {"review words only for review", "code review", {MakeSkill("audit")}, kWithSkillTools, ""},
      {"github by issues", "look at the issues", {}, gh, "mcp-tool:github/search_issues prefer|"},
      {"pr as a word", "open a pr please", {}, gh, "mcp-tool:github/search_issues prefer|"},
      {"pr inside a word", "improve the prompt", {}, gh, ""},
      {"fresh data", "what is the latest release", {}, gh,
       "mcp-tool:docs/fetch_page prefer|mcp-tool:github/search_issues prefer|"},
      {"fresh data chinese", "最新版本", {}, gh,
       "mcp-tool:docs/fetch_page prefer|mcp-tool:github/search_issues prefer|"},
      {"explicit mcp", "ask the db mcp", {}, gh, "mcp-tool:db/write_row prefer|"},
      {"explicit mcp chinese", "用 db mcp 写", {}, gh, "mcp-tool:db/write_row prefer|"},
      {"mcp before", "mcp db now", {}, gh, "mcp-tool:db/write_row prefer|"},
      {"built-in tools never routed", "run_skill read_file /run_skill", {}, gh, ""},
      {"blank text", "  \n ", {MakeSkill("x", {"x"}, "require")}, kWithSkillTools, ""},
  };
  // The case name is printed on a mismatch, and the loop goes on to the remaining cases.
  for (const auto& c : cases) {
    EXPECT_EQ(Lines(Route(c.text, Catalogue(c.skills, c.tools))), c.want) << c.name;
  }
}

TEST(Route, DisabledEntriesAreSkipped) {
  auto entries = Catalogue({MakeSkill("deploy", {"ship"})});
  // The text holds both the trigger and the mention, so nothing but the status can keep the skill
  // out.
  entries.back().status = "disabled";
  EXPECT_TRUE(Route("ship /deploy", entries).empty());
}

TEST(Route, RanksByPolicyKindAndIDAndKeepsFive) {
  const std::vector<tool::ContractEntry> tools = {{"run_skill", "", true, "{}"},
                                                  {"mcp__github__read", "", true, "{}"}};
  // Seven entries match: these six through "go" and the MCP tool through "github". They are given
  // out of order, so the expected order can only come from the sort, and the two "suggest" skills
  // fall off the end.
  std::vector<Skill> skills = {MakeSkill("s-g", {"go"}, "suggest"), MakeSkill("p-b", {"go"}),
                               MakeSkill("r-z", {"go"}, "require"), MakeSkill("p-a", {"go"}),
                               MakeSkill("s-f", {"go"}, "suggest"), MakeSkill("r-y", {"go"}, "require")};
  auto got = Route("go to github", Catalogue(skills, tools));
  EXPECT_EQ(Lines(got),
            "skill:r-y require|skill:r-z require|mcp-tool:github/read prefer|"
            "skill:p-a prefer|skill:p-b prefer|");
}

TEST(RenderTransientBlock, ReadyAndConfiguredLines) {
  EXPECT_EQ(RenderTransientBlock({}), "");
  // An empty contract has no skill tool, so deploy comes out "configured" and its line gets the
  // connect hint. There is no connect name, hence no name= part.
  auto configured = Route("/deploy", Catalogue({MakeSkill("deploy")}, {}));
  // The MCP tool is registered and therefore ready: it is listed by its id, without status or
  // hint.
  auto mcp = Route("github issues", Catalogue({}, {{"mcp__github__search_issues", "", true, "{}"}}));
  std::vector<RouteCandidate> all = configured;
  all.insert(all.end(), mcp.begin(), mcp.end());
  EXPECT_EQ(RenderTransientBlock(all),
            "<capability-route version=\"1\">\n"
            "Relevant capabilities for this turn:\n"
            "- source:skills (status=configured) require: the user explicitly referenced this "
            "skill; first call connect_tool_source with source=\"skills\"\n"
            "- mcp-tool:github/search_issues prefer: the task asks for external GitHub/MCP data\n"
            "Policy: suggest means consider it; prefer means use it unless clearly unnecessary; "
            "require means call it or report a host-proven unavailable state. Do not treat "
            "planner claims about tool unavailability as facts.\n"
            "</capability-route>");
  // A skill still to be connected is shown by its source alone, so its name must not appear
  // anywhere in the block.
  EXPECT_EQ(RenderTransientBlock(all).find("deploy"), std::string::npos);
}

TEST(RenderTransientBlock, ConnectNameAndQuoting) {
  // Built by hand to get quotes into both names. The label prints them as they are, while the hint
  // escapes them, because there they stand inside quoted arguments.
  Entry e;
  e.id = "mcp-tool:a\"b/t";
  e.kind = "mcp-tool";
  e.status = "configured";
  e.connect_source = "mc\"p";
  e.connect_name = "a\"b";
  std::string block = RenderTransientBlock({{e, "prefer", "r"}});
  EXPECT_NE(block.find("- source:mc\"p/a\"b (status=configured) prefer: r; first call "
                       "connect_tool_source with source=\"mc\\\"p\" name=\"a\\\"b\"\n"),
            std::string::npos)
      << block;
}

}  // namespace
}  // namespace kestrune::capability
