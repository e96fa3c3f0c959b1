/*
 * Checks the registry's ordering, schema, filtering and prefix rules on fake tools, then the small
 * neighbours that share its headers: MCP name splitting, the optional tool interfaces, the
 * progress function and the built-in table. Most tests build their own Registry and so are
 * independent of each other. The built-in table is the exception: it is reached through free
 * functions, and what a test registers there stays for the rest of the process.
 */
#include "tool/registry.h"

#include <gtest/gtest.h>

#include "tool/builtin_table.h"
#include "tool/progress.h"
#include "tool/test_tool.h"

namespace kestrune::tool {
namespace {

using testing::Fake;
using testing::FakeTool;

// Reduces a listing to its names in the order given, so one comparison checks both membership and
// sorting.
std::vector<std::string> SchemaNames(const std::vector<provider::ToolSchema>& schemas) {
  std::vector<std::string> names;
  for (const auto& s : schemas) names.push_back(s.name);
  return names;
}

TEST(Registry, NamesKeepFirstInsertionOrderAndListingsSortByName) {
  auto shared = NewRegistry();
  EXPECT_EQ(shared->Len(), 0u);
  EXPECT_TRUE(shared->Schemas().empty());
  Registry reg;
  reg.Add(Fake("write_file"));
  reg.Add(Fake("bash"));
  reg.Add(Fake("grep"));
  // Same name but an empty schema and another description, so the checks below can tell which of
  // the two tools each listing came from.
  auto replacement = Fake("write_file", "", "second");
  reg.Add(replacement);

  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"write_file", "bash", "grep"}));
  EXPECT_EQ(reg.Len(), 3u);
  EXPECT_EQ(SchemaNames(reg.Schemas()), (std::vector<std::string>{"bash", "grep", "write_file"}));
  // Compares pointers: Get must return this very object, not merely a tool with the same name.
  EXPECT_EQ(reg.Get("write_file"), replacement);
  EXPECT_EQ(reg.Get("write_fil"), nullptr);
  EXPECT_EQ(reg.Get("WRITE_FILE"), nullptr);

  // The replacement's schema (empty) is what the listing offers now.
  EXPECT_EQ(reg.Schemas().back().parameters, R"({"properties":{},"type":"object"})");
  EXPECT_EQ(reg.Schemas().back().description, "second");
}

// Three kinds of input: a valid schema gets its keys and its required list sorted, an empty one
// becomes an empty object schema, and text that is not JSON passes through unchanged.
TEST(Registry, SchemasAreCanonicalAndCopied) {
  Registry reg;
  reg.Add(Fake(
      "a",
      R"({"type":"object","required":["z","b"],"properties":{"z":{"type":"string"},"b":{"type":"integer"}}})"));
  reg.Add(Fake("b", ""));
  reg.Add(Fake("c", "not json {"));
  auto schemas = reg.Schemas();
  ASSERT_EQ(schemas.size(), 3u);
  EXPECT_EQ(
      schemas[0].parameters,
      R"({"properties":{"b":{"type":"integer"},"z":{"type":"string"}},"required":["b","z"],"type":"object"})");
  EXPECT_EQ(schemas[1].parameters, R"({"properties":{},"type":"object"})");
  EXPECT_EQ(schemas[2].parameters, "not json {");
  // Overwrites the returned copy; the next listing must still come from the registry's own stored
  // schema.
  schemas[0].parameters = "changed";
  EXPECT_NE(reg.Schemas()[0].parameters, "changed");
}

TEST(Registry, SchemasForAbsentSetIsAllEmptySetIsNone) {
  Registry reg;
  for (const char* name : {"c", "a", "b"}) reg.Add(Fake(name));
  EXPECT_EQ(SchemaNames(reg.SchemasFor(std::nullopt)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(reg.SchemasFor(std::set<std::string>{}).empty());
  // The filter only narrows what is registered: "zz" has no tool, so it is skipped without an
  // error.
  EXPECT_EQ(SchemaNames(reg.SchemasFor(std::set<std::string>{"c", "a", "zz"})),
            (std::vector<std::string>{"a", "c"}));
}

TEST(Registry, ContractEntriesTrimDescriptions) {
  Registry reg;
  // Built directly because Fake has no read-only parameter, and this entry needs the flag to be
  // false. The empty schema also shows that entries carry the canonical form.
  reg.Add(std::make_shared<FakeTool>("w", "", "  writes things \n", false));
  reg.Add(Fake("r", R"({"type":"object","properties":{}})"));
  auto entries = reg.ContractEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (ContractEntry{"r", "fake", true, R"({"properties":{},"type":"object"})"}));
  EXPECT_EQ(entries[1], (ContractEntry{"w", "writes things", false, R"({"properties":{},"type":"object"})"}));
}

// The near misses are "mcp__ab__x", which differs after "mcp__a", and "MCP__a__z", which differs
// only in case. Both must survive removal of "mcp__a__".
TEST(Registry, PrefixesMatchExactlyByteForByte) {
  Registry reg;
  for (const char* name : {"mcp__a__x", "mcp__ab__x", "mcp__a__y", "read_file", "MCP__a__z"})
    reg.Add(Fake(name));
  EXPECT_EQ(reg.RemovePrefix("mcp__a__"), 2u);
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"mcp__ab__x", "read_file", "MCP__a__z"}));
  EXPECT_EQ(reg.RemovePrefix("mcp__zz__"), 0u);
  // Each name begins with the empty prefix, so the three tools left by the first removal all go.
  EXPECT_EQ(reg.RemovePrefix(""), 3u);
  EXPECT_EQ(reg.Len(), 0u);
}

TEST(Registry, SuspendedPrefixKeepsAddsOutUntilResumedWithTheSameText) {
  Registry reg;
  reg.Add(Fake("mcp__srv__old"));
  reg.Add(Fake("mcp__srv2__keep"));
  // Counts one removal: "mcp__srv2__keep" has "2" where the prefix has "_", so it stays.
  EXPECT_EQ(reg.SuspendPrefix("mcp__srv__"), 1u);
  reg.Add(Fake("mcp__srv__read"));
  EXPECT_EQ(reg.Get("mcp__srv__read"), nullptr);
  reg.Add(Fake("mcp__srv2__other"));  // another prefix is not blocked
  EXPECT_NE(reg.Get("mcp__srv2__other"), nullptr);

  // Although shorter and itself a prefix of the suspended text, it is not an equal entry in the
  // set, so the suspension holds.
  reg.ResumePrefix("mcp__srv");  // a different text
  reg.Add(Fake("mcp__srv__read"));
  EXPECT_EQ(reg.Get("mcp__srv__read"), nullptr);

  reg.ResumePrefix("mcp__srv__");
  reg.Add(Fake("mcp__srv__read"));
  EXPECT_NE(reg.Get("mcp__srv__read"), nullptr);
  EXPECT_EQ(reg.Get("mcp__srv__old"), nullptr);  // removed tools are not restored
}

// The failing names each stop at a different check: "mcp__files" has no second separator,
// "mcp____x" has an empty server, "mcp__x__" has an empty tool, and the last two lack the "mcp__"
// start.
TEST(SplitMCPName, Cases) {
  struct Case {
    std::string_view name;
    MCPName want;
  } cases[] = {
      {"mcp__files__read_text", {"files", "read_text", true}},
      {"mcp__a__b__c", {"a", "b__c", true}},
      {"mcp__files", {}},
      {"mcp____x", {}},
      {"mcp__x__", {}},
      {"mcp_x__y", {}},
      {"read_file", {}},
  };
  for (const auto& c : cases) {
    auto got = SplitMCPName(c.name);
    EXPECT_EQ(got.server, c.want.server) << c.name;
    EXPECT_EQ(got.tool, c.want.tool) << c.name;
    EXPECT_EQ(got.ok, c.want.ok) << c.name;
  }
}

// A tool that also derives from two optional interfaces, which the run-time cast in As can reach
// from a plain Tool reference. Both answers are set per object, so one type covers each
// combination.
struct Classified : FakeTool, PlanModeClassifier, PlanModeUntrustedReadOnlyDeclarer {
  Classified(bool safe, bool untrusted) : FakeTool("mcp__s__t"), safe_(safe), untrusted_(untrusted) {}
  bool PlanModeSafe() const override { return safe_; }
  bool PlanModeUntrustedReadOnly() const override { return untrusted_; }
  bool safe_, untrusted_;
};

TEST(OptionalInterfaces, FoundAtRunTime) {
  FakeTool plain("plain");
  EXPECT_EQ(ClassifyPlanMode(plain), PlanModeClass::kNotDeclared);
  EXPECT_FALSE(UntrustedReadOnly(plain));
  EXPECT_EQ(As<Previewer>(plain), nullptr);
  EXPECT_EQ(ClassifyPlanMode(Classified(true, false)), PlanModeClass::kSafe);
  // Declared unsafe is a different answer from not declared, which the plain tool above gives.
  EXPECT_EQ(ClassifyPlanMode(Classified(false, true)), PlanModeClass::kUnsafe);
  EXPECT_TRUE(UntrustedReadOnly(Classified(false, true)));
}

TEST(Progress, CarriedByTheCallContext) {
  EXPECT_FALSE(ProgressFrom(Context::Background()));
  std::string seen;
  auto ctx = WithProgress(Context::Background(), [&](std::string_view piece) { seen += piece; });
  // A context derived further down must still find the function. Calling through the child first
  // and the parent second gives "ab", so both reach the same captured string.
  auto child = WithCancel(ctx);
  ProgressFrom(child.ctx)("a");
  ProgressFrom(ctx)("b");
  EXPECT_EQ(seen, "ab");
}

TEST(BuiltinTable, SortedLookupAndDuplicateStops) {
  RegisterBuiltin(Fake("zz_builtin_test"));
  RegisterBuiltin(Fake("aa_builtin_test"));
  auto all = Builtins();
  // A lower bound, not an exact count, because the table may hold entries registered elsewhere in
  // the test program.
  ASSERT_GE(all.size(), 2u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const ToolPtr& a, const ToolPtr& b) { return a->Name() < b->Name(); }));
  EXPECT_NE(LookupBuiltin("aa_builtin_test"), nullptr);
  EXPECT_EQ(LookupBuiltin("aa_builtin"), nullptr);
  // The death test runs the statement in a child process, so the abort is observed there and this
  // process goes on.
  EXPECT_DEATH(RegisterBuiltin(Fake("aa_builtin_test")), "tool: duplicate built-in aa_builtin_test");
}

}  // namespace
}  // namespace kestrune::tool
