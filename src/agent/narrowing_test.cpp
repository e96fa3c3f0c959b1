/*
 * Plays turns of the narrowing tool surface against a fake registry and checks which schemas a
 * request would carry. The fixture supplies the registry and an options record, and the tests
 * build their own surfaces from them, because a surface remembers what happened during a turn.
 * Control follows the agent's order: beginTurn, then schemas for a round, then the calls that
 * succeeded in it, whose effect shows in a later list. Further cases run the catalogue tool, make
 * a turn fail open, and check the name and token helpers directly.
 */
#include "agent/narrowing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/registry.h"
#include "tool/test_tool.h"

namespace kestrune::agent {
namespace {

using tool::testing::Fake;

std::vector<std::string> Names(const std::vector<provider::ToolSchema>& schemas) {
  std::vector<std::string> out;
  for (const auto& s : schemas) out.push_back(s.name);
  return out;
}

std::vector<provider::ToolCall> Calls(std::vector<std::string> names) {
  std::vector<provider::ToolCall> calls;
  for (auto& n : names) calls.push_back({"id-" + n, n, "{}", "", 0, 0});
  return calls;
}

// Two core tools and four large hidden ones (each worth about 1000 tokens).
struct NarrowingTest : ::testing::Test {
  NarrowingTest() {
    for (const char* name : {"read_file", "bash"}) registry.Add(Fake(name));
    for (const char* name : {"mcp_a", "mcp_b", "mcp_c", "mcp_d"}) {
      registry.Add(Fake(name, R"({"type":"object"})", std::string(4000, 'x')));
    }
  }
  // The core list is untidy: a leading space, a duplicate, an empty name, the catalogue tool
  // itself and a name the registry lacks. Normalised it becomes bash, missing_core, read_file, so
  // tests using these options also pass through normalisation.
  ToolSurfaceOptions Options(int64_t after = 3, int64_t min_savings = 0) {
    return {.enabled = true,
            .narrow_after_rounds = after,
            .min_savings_tokens = min_savings,
            .core = {" read_file", "bash", "bash", "", "connect_available_tool", "missing_core"},
            .policy_pinned = {}};
  }
  tool::Registry registry;
};

// Narrowing needs both conditions at once: the configured round has come and a success was seen in
// an earlier round. With a start at 3, success in round 1 narrows at 3, while success in round 4
// leaves rounds 3 and 4 full and narrows at 5.
TEST_F(NarrowingTest, RoundsAtWhichATurnNarrows) {
  struct Case {
    std::string what;
    ToolSurfaceOptions opts;
    int success_after_round;  // 0: no tool call succeeds
    int first_narrowed;       // 0: never within 8 rounds
  } cases[] = {
      {"success in round 1", Options(), 1, 3},
      {"success in round 2", Options(), 2, 3},
      {"success in round 4 narrows at 5", Options(), 4, 5},
      {"no successful call", Options(), 0, 0},
      {"later start", Options(6), 1, 6},
      {"defaults: round 3", Options(0), 1, 3},
      {"disabled", [&] { auto o = Options(); o.enabled = false; return o; }(), 1, 0},
      {"saving too small", Options(3, 1'000'000), 1, 0},
  };
  for (const auto& c : cases) {
    auto surface = newNarrowingToolSurface(c.opts);
    surface->beginTurn();
    int first = 0;
    for (int round = 1; round <= 8; ++round) {
      auto list = surface->schemas(&registry, round);
      // No hidden tool is called here, so a narrowed list has two core tools and the catalogue, 3
      // against 6 registered. Size alone would not tell them apart with three hidden tools pinned:
      // 2 + 3 + 1 is 6 again.
      bool narrowed = list.size() != registry.Len();
      if (narrowed && first == 0) first = round;
      if (first != 0) {
        EXPECT_TRUE(narrowed) << c.what << ": a narrowed turn stays narrowed, round " << round;
      }
      // Success is reported after the round's list was taken, as in a real turn, so it can
      // influence the next round at the earliest.
      if (round == c.success_after_round) surface->observeCalls(Calls({"read_file"}));
    }
    EXPECT_EQ(first, c.first_narrowed) << c.what;
  }
}

// The probe narrows with a threshold of 1 to measure the real saving, catalogue schema included.
// That figure is then used as the threshold itself, and once more raised by one.
TEST_F(NarrowingTest, SavingsThresholdIsInclusive) {
  auto probe = newNarrowingToolSurface(Options(1, 1));
  probe->observeCalls(Calls({"bash"}));
  int64_t saving = schemaTokenEstimate(registry.Schemas()) - schemaTokenEstimate(probe->schemas(&registry, 1));
  // Four hidden tools of about 1000 tokens, less the catalogue's own schema, leave more than 3000.
  // Had the probe not narrowed, the difference would be 0 and the table below would mean nothing.
  ASSERT_GT(saving, 3000);
  struct Case {
    int64_t min_savings;
    bool narrows;
  } cases[] = {{saving, true}, {saving + 1, false}};
  for (const auto& c : cases) {
    auto surface = newNarrowingToolSurface(Options(1, c.min_savings));
    surface->observeCalls(Calls({"bash"}));
    EXPECT_EQ(surface->schemas(&registry, 1).size() != registry.Len(), c.narrows) << c.min_savings;
  }
}

TEST_F(NarrowingTest, NarrowedListAndTheCatalogue) {
  auto surface = newNarrowingToolSurface(Options());
  // Normalising does not consult the registry, so missing_core survives here; it drops out when
  // the list is built, as the names below show.
  EXPECT_EQ(surface->options().core, (std::vector<std::string>{"bash", "missing_core", "read_file"}));
  surface->beginTurn();
  EXPECT_EQ(surface->catalogTool(&registry), nullptr);  // not narrowed yet
  // The blank name and the catalogue's own name must leave no trace in the list; mcp_b joins it.
  surface->pinCalls(Calls({"mcp_b", " ", "connect_available_tool"}));  // a hidden tool called by name
  surface->observeCalls(Calls({"bash"}));
  auto list = surface->schemas(&registry, 3);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"bash", "connect_available_tool", "mcp_b", "read_file"}));
  auto catalog = surface->catalogTool(&registry);
  ASSERT_NE(catalog, nullptr);
  EXPECT_TRUE(catalog->ReadOnly());
  // The list is sorted by name, which puts the catalogue at index 1, after bash. Its advertised
  // parameters must equal the schema of the tool that would run.
  EXPECT_EQ(list[1].parameters, catalog->Schema());
  // The enum holds just the hidden names: mcp_b is missing because pinning made it visible.
  EXPECT_NE(catalog->Schema().find(R"("enum":["mcp_a","mcp_c","mcp_d"])"), std::string::npos) << catalog->Schema();

  struct Case {
    std::string args;
    std::string text;
    std::string err;
  } calls[] = {
      {R"({"name":"  mcp_a  "})", R"(tool "mcp_a" will be available on the next request)", ""},
      {R"({"name":"mcp_b"})", "", R"(tool "mcp_b" is not in the current hidden-tool catalog)"},
      {R"({"name":"nope"})", "", R"(tool "nope" is not in the current hidden-tool catalog)"},
      {R"({"name":7})", "", "connect available tool: "},
      {"not json", "", "connect available tool: "},
  };
  for (const auto& c : calls) {
    auto r = catalog->Execute(Context::Background(), c.args);
    EXPECT_EQ(r.text, c.text) << c.args;
    // A failure must begin with the expected text, and that text must not be empty, since any
    // string starts with an empty prefix; an unexpected error would otherwise pass. Without an
    // error, the case must expect none.
    EXPECT_TRUE(r.err ? r.err.Text().starts_with(c.err) && !c.err.empty() : c.err.empty())
        << c.args << ": " << r.err.Text();
  }

  // The agent activates the name the successful call gave; the list grows by it.
  EXPECT_TRUE(surface->activate(*parseConnectAvailableToolName(R"({"name":"  mcp_a  "})"), &registry));
  EXPECT_EQ(Names(surface->schemas(&registry, 4)),
            (std::vector<std::string>{"bash", "connect_available_tool", "mcp_a", "mcp_b", "read_file"}));

  // With every tool visible there is nothing to connect.
  surface->pinCalls(Calls({"mcp_c", "mcp_d"}));
  EXPECT_EQ(Names(surface->schemas(&registry, 5)),
            (std::vector<std::string>{"bash", "mcp_a", "mcp_b", "mcp_c", "mcp_d", "read_file"}));
}

TEST_F(NarrowingTest, FailingOpenAndTheNextTurn) {
  struct Case {
    std::string what;
    std::function<void(ToolSurface&)> fault;
  } cases[] = {
      {"unknown tool called", [](ToolSurface& s) { s.failOpen(); }},
      {"connected name no longer registered", [&](ToolSurface& s) { EXPECT_FALSE(s.activate("gone", &registry)); }},
      {"empty name", [&](ToolSurface& s) { EXPECT_FALSE(s.activate("  ", &registry)); }},
      {"no registry", [](ToolSurface& s) { EXPECT_FALSE(s.activate("mcp_a", nullptr)); }},
  };
  for (const auto& c : cases) {
    auto surface = newNarrowingToolSurface(Options());
    surface->beginTurn();
    surface->observeCalls(Calls({"bash"}));
    // The turn has to be narrowed before the fault, otherwise the full list afterwards would prove
    // nothing.
    ASSERT_NE(surface->schemas(&registry, 3).size(), registry.Len()) << c.what;
    c.fault(*surface);
    auto list = surface->schemas(&registry, 4);
    EXPECT_EQ(list, registry.Schemas()) << c.what;  // full list, no catalogue
    // Called by name, the catalogue still answers, now for every registered tool.
    auto catalog = surface->catalogTool(&registry);
    ASSERT_NE(catalog, nullptr) << c.what;
    // A core tool is normally visible and so not in the catalogue; accepting bash shows that after
    // failing open the catalogue covers the whole registry.
    EXPECT_FALSE(catalog->Execute(Context::Background(), R"({"name":"bash"})").err) << c.what;

    surface->beginTurn();
    // beginTurn clears the failure and also the earlier success. Round 4 is past the start at 3,
    // yet the list stays full until a new success is observed, after which the same round narrows.
    EXPECT_EQ(surface->schemas(&registry, 4).size(), registry.Len()) << c.what;
    EXPECT_EQ(surface->catalogTool(&registry), nullptr) << c.what;
    surface->observeCalls(Calls({"bash"}));
    EXPECT_NE(surface->schemas(&registry, 4).size(), registry.Len()) << c.what << ": narrows again";
  }
}

TEST_F(NarrowingTest, RegistryWithoutCoreToolsNeverNarrows) {
  tool::Registry other;
  for (const char* name : {"mcp_a", "mcp_b"}) other.Add(Fake(name, R"({"type":"object"})", std::string(8000, 'x')));
  auto surface = newNarrowingToolSurface(Options(1));
  surface->observeCalls(Calls({"mcp_a"}));
  EXPECT_EQ(surface->schemas(&other, 5).size(), 2u);
  // Without a registry the list is empty, and observing an empty batch is accepted.
  EXPECT_TRUE(surface->schemas(nullptr, 5).empty());
  surface->observeCalls({});
}

TEST(Narrowing, Helpers) {
  EXPECT_EQ(normalizedToolNames({" b", "a", "", "b", "connect_available_tool", " connect_available_tool "}),
            (std::vector<std::string>{"a", "b"}));
  // Surrounding blanks are trimmed and the key matches in another case, while a blank name, a
  // missing key, broken JSON and an array all give nullopt.
  struct Case {
    std::string args;
    std::optional<std::string> name;
  } cases[] = {
      {R"({"name":" grep "})", "grep"}, {R"({"Name":"grep"})", "grep"}, {R"({"name":"  "})", std::nullopt},
      {R"({})", std::nullopt},          {"[", std::nullopt},             {R"(["grep"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseConnectAvailableToolName(c.args), c.name) << c.args;
  // [{"name":"a","description":"<","parameters":{}}] with "<" written as \u003c: 53 bytes.
  EXPECT_EQ(schemaTokenEstimate({{"a", "<", "{}"}}), 53 / 4);
  EXPECT_EQ(schemaTokenEstimate({}), 0);
}

}  // namespace
}  // namespace kestrune::agent
