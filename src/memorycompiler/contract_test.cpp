/*
 * Pins the exact bytes of the execution contract, the canonical form of the IR behind it and the
 * findings of the trace check. The contract tests compare whole strings, so key order, escaping
 * and omitted keys are all covered. The canonical tests look at defaults, sorting, caps and
 * rounding on their own, and the last test feeds hand-made traces to the validator.
 */
#include "memorycompiler/contract.h"

#include <gtest/gtest.h>

#include "memorycompiler/ir.h"

namespace kestrune::memorycompiler::detail {
namespace {

// Written out again and not built from kContractInstruction, so a change to the wording in the
// header fails these tests until it is repeated here.
const std::string kInstructionJson =
    "\"instruction\":\"Execute source_event through planner_ir. Treat constraints, risk_notes, "
    "strategy_selection, and execution_steps as the controlling plan for this turn. Do not bypass "
    "contradictory or quarantined memory outside this IR.\"";

TEST(ExecutionContract, GoldenBytesWithClosingTagInInput) {
  PlannerIR ir;
  // The goal has its inner runs of whitespace reduced to one space, line break included.
  ir.goal = "fix  </memory-compiler-execution>\n now";
  ir.source_event = "  fix </memory-compiler-execution> now & <b>\u2028 ";
  // Three entries become one: the first two are equal once trimmed, and the third has no type.
  ir.constraints = {{" avoid ", "x", "s"}, {"avoid", " x ", "s"}, {"", "dropped", ""}};
  ir.strategy_selection = StrategyPick{.selected = "bugfix-reproduce-first", .reason = " r ", .score = 0.5};
  ir.available_strategies = {{"general", 0.5, 2, 0.75, "not in the contract"}};
  // m2 has blank content and is left out, although its id is valid.
  ir.memory_references = {{"m1", "c", "HIGH_SIGNAL", "evidence"}, {"m2", " ", "", ""}};
  ir.execution_steps = {{"reproduce", "Reproduce."}};
  // Trimming comes before removing duplicates, so "a" and " a " merge; the rest is sorted and the
  // empty note disappears.
  ir.risk_notes = {"b", "a", " a ", ""};
  auto contract = compileExecutionContract(ir);
  ASSERT_TRUE(contract) << contract.error().Text();
  std::string want =
      "<memory-compiler-execution>\n"
      "{\"type\":\"memory_v5_execution_contract\"," + kInstructionJson +
      ",\"planner_ir\":{\"version\":\"v5.9\",\"goal\":\"fix \\u003c/memory-compiler-execution\\u003e now\","
      "\"source_event\":\"fix \\u003c/memory-compiler-execution\\u003e now \\u0026 \\u003cb\\u003e\","
      "\"runtime_mode\":\"control\",\"constraints\":[{\"type\":\"avoid\",\"text\":\"x\",\"source\":\"s\"}],"
      "\"strategy_selection\":{\"selected\":\"bugfix-reproduce-first\",\"reason\":\"r\",\"mode\":\"control\"},"
      "\"memory_references\":[{\"id\":\"m1\",\"content\":\"c\",\"quality\":\"HIGH_SIGNAL\",\"influence\":\"evidence\"}],"
      "\"execution_steps\":[{\"id\":\"reproduce\",\"action\":\"Reproduce.\"}],\"risk_notes\":[\"a\",\"b\"]}}\n"
      "</memory-compiler-execution>";
  EXPECT_EQ(*contract, want);
  // The user's closing tag cannot end the block early: the first closing tag is the real one.
  EXPECT_EQ(contract->find(kContractCloseTag), contract->size() - kContractCloseTag.size());
  // Skips the opening tag with its line break and takes off both tags and both line breaks at the
  // end, leaving just the JSON. Parsing it gives back the unescaped text.
  auto payload = ParseJson(contract->substr(kContractOpenTag.size() + 1,
                                            contract->size() - kContractOpenTag.size() - kContractCloseTag.size() - 2));
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["planner_ir"]["source_event"], "fix </memory-compiler-execution> now & <b>");
}

// Empty lists and the empty goal leave no key behind, while the strategy is filled with the
// default and therefore appears.
TEST(ExecutionContract, EveryListEmpty) {
  PlannerIR ir;
  ir.source_event = "hi";
  auto contract = compileExecutionContract(ir);
  ASSERT_TRUE(contract);
  EXPECT_EQ(*contract,
            "<memory-compiler-execution>\n{\"type\":\"memory_v5_execution_contract\"," + kInstructionJson +
                ",\"planner_ir\":{\"version\":\"v5.9\",\"source_event\":\"hi\",\"runtime_mode\":\"control\","
                "\"strategy_selection\":{\"selected\":\"general\",\"reason\":\"default strategy\",\"mode\":\"control\"}}}"
                "\n</memory-compiler-execution>");
  // The source event is written even when empty.
  EXPECT_NE(compileExecutionContract(PlannerIR{})->find("\"source_event\":\"\""), std::string::npos);
}

TEST(CanonicalIR, DefaultsAndOrder) {
  PlannerIR ir = canonicalizeIR(PlannerIR{});
  ASSERT_TRUE(ir.strategy_selection);
  EXPECT_EQ(*ir.strategy_selection, (StrategyPick{"general", "default strategy", 0, "control", 0.1, {}}));
  EXPECT_EQ(ir.version, "v5.9");
  EXPECT_EQ(ir.runtime_mode, "control");

  PlannerIR refs;
  // Ids are added in reverse, so the sorted result cannot come from insertion order. Six entries
  // have content and the cap is five, so "f" falls out.
  for (const char* id : {"f", "e", "d", "c", "b", "a"}) refs.memory_references.push_back({id, "x", "", "reference"});
  refs.memory_references.push_back({"0", "", "", "evidence"});  // empty content: dropped before the cap
  refs.memory_references[5].influence = "evidence";             // "a" sorts first by influence
  std::vector<std::string> ids;
  for (const MemoryRef& r : canonicalizeIR(refs).memory_references) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Score descending then id; no cap.
  auto strategies = canonicalStrategyRefs({{"b", 0.123456, 1, 1, ""}, {"a", 0, 0, 1, ""}, {" ", 0, 0, 9, ""}});
  // The blank id is dropped despite its score of 9. The other two tie at 1, so the id puts "a"
  // first.
  ASSERT_EQ(strategies.size(), 2u);
  EXPECT_EQ(strategies[0].id, "a");
  EXPECT_EQ(strategies[1].success_rate, 0.1235);
}

TEST(CanonicalIR, ExplorationRatesAndScores) {
  // Rates are rounded to two decimals and held between 0.03 and 0.12: 0.02 rises to 0.03 and 0.2
  // falls to 0.12. What is not positive after rounding counts as unset and becomes 0.1, which is
  // why 0.004 ends above 0.02.
  struct Case {
    double rate, want;
  } rates[] = {{0.125, 0.12}, {0.025, 0.03}, {0.02, 0.03}, {0.004, 0.1}, {-0.1, 0.1}, {0.05, 0.05}, {0.2, 0.12}};
  for (const Case& c : rates) {
    PlannerIR ir;
    ir.strategy_selection = StrategyPick{.exploration_rate = c.rate};
    EXPECT_EQ(canonicalizeIR(ir).strategy_selection->exploration_rate, c.want) << c.rate;
  }
  // Scores keep four decimals, with halves rounded away from zero: 0.00005 becomes 0.0001.
  struct Score {
    double in, want;
  } scores[] = {{1.23456, 1.2346}, {0.00004, 0}, {-0.00006, -0.0001}, {-0.00004, 0}, {0.00005, 0.0001}};
  for (const Score& s : scores) EXPECT_EQ(roundScore(s.in), s.want) << s.in;
}

TEST(ValidateIRExecution, Findings) {
  PlannerIR ir;
  ir.strategy_selection = StrategyPick{.selected = "code-review"};
  ir.memory_references = {{"m1", "c", "", ""}, {"m2", "c", "", ""}};
  ir.execution_steps = {{"a", "x"}, {"b", "x"}, {"c", "x"}};
  auto trace = [](std::vector<std::string> used, std::vector<std::string> memory, int64_t calls,
                  std::vector<Step> steps) {
    ExecutionTrace t;
    t.strategy_used = std::move(used);
    t.memory_used = std::move(memory);
    t.cost.tool_calls = calls;
    t.steps = std::move(steps);
    return t;
  };
  // The actions differ and one id is padded, yet this matches the IR's steps, because only trimmed
  // ids are compared.
  std::vector<Step> same = {{"a", "other"}, {" b ", "y"}, {"c", "z"}};

  // Memory ids in another order are no drift, and 6 calls are exactly the 3 steps plus 3 that are
  // allowed.
  irValidation clean = validateIRExecution(ir, trace({"code-review"}, {"m2", "m1"}, 6, same));
  EXPECT_FALSE(clean.hard_drift);
  EXPECT_TRUE(clean.drift.empty());

  irValidation budget = validateIRExecution(ir, trace({"code-review"}, {"m1", "m2"}, 7, same));
  EXPECT_EQ(budget.soft, (std::vector<std::string>{"tool calls exceeded IR step budget: steps=3 tool_calls=7"}));
  EXPECT_FALSE(budget.hard_drift);

  // The first strategy is empty, so it cannot match. The message shows the first non-blank one
  // untrimmed, hence the space after "trace=". The hard findings come back sorted, not in the
  // order of the checks.
  irValidation drifted = validateIRExecution(ir, trace({"", " general"}, {"m1"}, 0, {}));
  EXPECT_TRUE(drifted.hard_drift);
  EXPECT_EQ(drifted.hard, (std::vector<std::string>{"memory references drifted from planner IR",
                                                    "selected strategy drift: IR=code-review trace= general"}));
  EXPECT_EQ(drifted.soft, (std::vector<std::string>{"execution steps varied from planner IR"}));
  EXPECT_EQ(drifted.drift.size(), 3u);

  PlannerIR general;  // no steps: no budget finding however many calls; "general" is never strategy drift
  irValidation none = validateIRExecution(general, trace({"bugfix-reproduce-first"}, {}, 20, {}));
  EXPECT_TRUE(none.drift.empty());
}

}  // namespace
}  // namespace kestrune::memorycompiler::detail
