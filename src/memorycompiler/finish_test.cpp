/*
 * Tests the end of a turn at two levels. Plain tests call the outcome, score and graph functions
 * with hand-built records. The fixture tests run whole turns through a Runtime on a temporary
 * directory, then read the JSONL logs and state.json back to see what was stored. The failure
 * cases damage the state file or limit file sizes, and check that the old content survives.
 */
#include "memorycompiler/finish.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include "base/env.h"
#include "base/strings.h"
#include "fileutil/test_util.h"
#include "memorycompiler/graph_update.h"
#include "memorycompiler/runtime.h"
#include "memorycompiler/state_files.h"

namespace kestrune::memorycompiler {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ListNames;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

const Time kStart = Time::Date(2026, 6, 1, 12, 0, 0, 0);

// Sets the three fields that outcomeFor looks at; the others keep their defaults.
ToolRecord tool(std::string name, std::string error = "", bool blocked = false) {
  ToolRecord r;
  r.name = std::move(name);
  r.error = std::move(error);
  r.blocked = blocked;
  return r;
}

// Trailing newlines are removed first, so that back() is the last record and size() the number of
// records, without an empty string at the end.
std::vector<std::string> lines(const std::string& path) {
  std::string text = ReadFileOrDie(path);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return strings::Split(text, "\n");
}

// Reads the state from disk, so the tests see what was saved and not what a runtime holds in
// memory.
State stateOf(const std::string& dir) { return detail::readStateFile(dir, kStart).state; }

// The table pairs cases that differ in one detail. The plan-mode refusal is passed over, which
// lets the earlier failure decide; the same words without the blocked flag count as a failure of
// their own.
TEST(Finish, OutcomesAndScores) {
  const Error run_failed = Error::New("model failed\nsecond line");
  struct Case {
    std::string name;
    std::vector<ToolRecord> records;
    Error err;
    std::string want;
  } cases[] = {
      {"no calls", {}, Error(), "success"},
      {"last failed", {tool("bash"), tool("bash", "exit 1")}, Error(), "partial_success"},
      {"failure then success", {tool("bash", "exit 1"), tool("bash")}, Error(), "success"},
      {"plan-mode refusal passed over",
       {tool("bash", "exit 1"), tool("edit", "  BLOCKED: plan mode is READ-ONLY ", true)}, Error(), "partial_success"},
      {"refusal without blocked flag", {tool("bash"), tool("edit", "blocked: plan mode is read-only")}, Error(),
       "partial_success"},
      {"nameless record passed over", {tool("bash", "exit 1"), tool(" ")}, Error(), "partial_success"},
      {"run error", {tool("bash")}, run_failed, "failure"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::outcomeFor(c.records, c.err), c.want) << c.name;

  // With no calls the score is 0.5 whatever the time. With one call, 120 s gives 1 / (1 + 1) = 0.5
  // exactly, so plain equality works here.
  EXPECT_EQ(detail::efficiencyScore({}, kStart, kStart.Add(std::chrono::seconds(500))), 0.5);
  EXPECT_EQ(detail::efficiencyScore({tool("a")}, kStart, kStart.Add(std::chrono::seconds(120))), 0.5);
  EXPECT_EQ(detail::efficiencyScore({tool("a")}, kStart, kStart), 1);
  // 0.2 + 0.6 * 3 / 4 is 0.65, compared with a tolerance because these decimals have no exact
  // binary form.
  EXPECT_NEAR(detail::baselineScore({Strategy{.id = "s", .successes = 3, .failures = 1}}, "s"), 0.65, 1e-12);
  EXPECT_EQ(detail::baselineScore({Strategy{.id = "s"}}, "s"), 0.5);
  // 2,500,999 microseconds must be cut to 2500 ms, not rounded up to 2501.
  CostMetrics cost = detail::finishCostMetrics({}, {tool("a", " "), tool("b", "x")}, kStart,
                                               kStart.Add(std::chrono::microseconds(2'500'999)));
  EXPECT_EQ(cost.latency_ms, 2500);
  EXPECT_EQ(cost.tool_errors, 1);  // blank error text is no error
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory and with the clock at kStart.
class FinishFixture : public ::testing::Test {
 protected:
  // The runtime gets a pointer to clock_, so advancing the clock also moves the time for turns
  // already started.
  std::shared_ptr<Runtime> runtime() { return Runtime::New(tmp_.path(), Runtime::Options{.clock = &clock_}); }
  std::string path(const char* name) { return tmp_.Join(name); }

  TempDir tmp_;
  FakeClock clock_{kStart};
};

TEST_F(FinishFixture, TurnWithoutToolsWritesItsLogsAndState) {
  StartedTurn started = runtime()->StartTurn(Context(), "hello there", {});
  // Time has to pass between start and finish for the latency of 3000 ms checked below.
  clock_.Advance(std::chrono::seconds(3));
  started.turn->Finish(Error());
  started.turn->Finish(Error());  // a second call changes nothing
  // One line after two calls shows that the second Finish returned before writing.
  ASSERT_EQ(lines(path("traces.jsonl")).size(), 1u);
  Json line = *ParseJson(lines(path("traces.jsonl"))[0]);
  EXPECT_EQ(line["outcome"], "success");
  // The value for a turn without tool calls, which the three seconds do not change.
  EXPECT_EQ(line["efficiency_score"], 0.5);
  // A count of zero is left out of the JSON, so the test asks whether the key exists and not for
  // its value.
  EXPECT_FALSE(line["cost"].contains("tool_calls"));
  EXPECT_EQ(line["cost"]["latency_ms"], 3000);
  // splitTrace clears these lists in the execution record, and empty lists are not written.
  for (const char* key : {"decision_branches", "causal_edges", "tool_results", "control_signals"}) {
    EXPECT_FALSE(line.contains(key)) << key;
  }
  EXPECT_TRUE(line.contains("compression"));
  // Holds as long as the debug variable is not set in the environment the tests run in.
  EXPECT_FALSE(Exists(path("debug_traces.jsonl")));
  State s = stateOf(tmp_.path());
  EXPECT_EQ(s.learnings.size(), 1u);  // the good pattern of a successful turn
  EXPECT_EQ(s.compression_reports.size(), 1u);
  EXPECT_EQ(s.execution_state.current_phase, "validated");
  // Readable and writable by the owner alone.
  EXPECT_EQ(fileutil::testing::ModeOf(path("state.json")), 0600);
}

TEST_F(FinishFixture, FailedRunAndRejectedExecution) {
  // A useful state makes the contract injected, so the execution is checked against it.
  State useful;
  useful.execution_state.active_constraints = {{"avoid", "never push", "user"}};
  MemoryNode n;
  n.id = "fact:1";
  n.type = "fact";
  n.content = "ninja builds it";
  n.quality = "HIGH_SIGNAL";
  n.confidence = 0.9;
  n.timestamp = kStart;
  useful.nodes = {n};
  // writeJSON returns an Error that is true on failure, hence ASSERT_FALSE. The file has to be
  // there before StartTurn, because the turn's contract is built from it.
  ASSERT_FALSE(detail::writeJSON(path("state.json"), useful));

  StartedTurn drifted = runtime()->StartTurn(Context(), "fix the bug", {});
  // Guards the test itself: without injection Finish skips the IR check, and the expectations
  // below would fail for another reason.
  ASSERT_TRUE(drifted.turn->Metrics().injected);
  // Reported as if the memory reference had not been used: the IR check rejects it.
  Turn copy = *drifted.turn;
  copy.RecordToolResults({tool("bash")});
  // trace() gives const access, so the cast is the way to make the execution differ from the IR it
  // was started with.
  const_cast<ExecutionTrace&>(copy.trace()).memory_used.clear();
  copy.Finish(Error());
  Json line = *ParseJson(lines(path("traces.jsonl")).back());
  // The single bash call has no error, so outcomeFor says "success"; the hard drift is what lowers
  // it.
  EXPECT_EQ(line["outcome"], "partial_success");
  EXPECT_EQ(line["failure_reason"],
            "IR validation rejected inconsistent execution: memory references drifted from planner IR");
  EXPECT_EQ(line["semantic_drift_hard"], Json::array({"memory references drifted from planner IR"}));

  StartedTurn failed = runtime()->StartTurn(Context(), "fix the bug", {});
  // The second line of the error must not reach failure_reason.
  failed.turn->Finish(Error::New("stream broke\ndetails"));
  line = *ParseJson(lines(path("traces.jsonl")).back());
  EXPECT_EQ(line["outcome"], "failure");
  EXPECT_EQ(line["failure_reason"], "stream broke");
  Json learning = *ParseJson(lines(path("learning_traces.jsonl")).back());
  // The execution and learning records of a turn share the trace id, which is how the two logs can
  // be joined.
  EXPECT_EQ(learning["id"], line["id"]);
  EXPECT_EQ(learning["compiler_improvements"][0],
            "previous execution failed; require source-of-truth verification before acting");
}

TEST_F(FinishFixture, DebugTracesOnlyWhenSwitchedOn) {
  {
    // Spaces and capitals check that the value is trimmed and lowered before it is compared.
    ScopedEnv env("KESTRUNE_MEMORY_COMPILER_DEBUG_TRACE", "  YES ");
    StartedTurn started = runtime()->StartTurn(Context(), "hello", {});
    started.turn->RecordToolResults({tool("read_file")});
    started.turn->Finish(Error());
  }
  ASSERT_TRUE(Exists(path("debug_traces.jsonl")));
  Json debug = *ParseJson(lines(path("debug_traces.jsonl"))[0]);
  // The debug record keeps tool_results, which the execution record drops.
  EXPECT_EQ(debug["tool_results"][0]["name"], "read_file");
  ScopedEnv off("KESTRUNE_MEMORY_COMPILER_DEBUG_TRACE", "no");
  runtime()->StartTurn(Context(), "hello", {}).turn->Finish(Error());
  // Still one line, from the first turn: the switch is read at each finish, so "no" takes effect
  // at once.
  EXPECT_EQ(lines(path("debug_traces.jsonl")).size(), 1u);
}

TEST_F(FinishFixture, RepeatedTraceIdIsLearnedOnce) {
  StartedTurn started = runtime()->StartTurn(Context(), "fix the bug", {});
  started.turn->RecordToolResults({tool("bash", "exit 1"), tool("bash", "exit 1")});
  // Copied before the first Finish, so the copy's own finished flag is still false and the whole
  // learning pass runs twice with one trace id.
  Turn again = *started.turn;
  started.turn->Finish(Error());
  again.Finish(Error());
  State s = stateOf(tmp_.path());
  // The learning, decision and compression report are each kept once for the trace.
  EXPECT_EQ(s.learnings.size(), 1u);
  EXPECT_EQ(s.decisions.size(), 1u);
  EXPECT_EQ(s.compression_reports.size(), 1u);
  EXPECT_EQ(s.noisy_refs.at("bash repeated error: exit 1"), 2);
  // The execution log does not look for repeated ids, so both passes add a line.
  EXPECT_EQ(lines(path("traces.jsonl")).size(), 2u);
}

TEST_F(FinishFixture, TwoFinishesKeepBothLearnings) {
  StartedTurn a = runtime()->StartTurn(Context(), "fix the bug", {});
  // A second runtime on the same directory, spelled with a trailing slash. Both turns start before
  // either finishes, so the second Finish keeps the first learning only if it loads the state
  // afresh.
  StartedTurn b = Runtime::New(tmp_.path() + "/")->StartTurn(Context(), "review the diff", {});
  a.turn->Finish(Error());
  b.turn->Finish(Error::New("boom"));
  State s = stateOf(tmp_.path());
  ASSERT_EQ(s.learnings.size(), 2u);
  EXPECT_EQ(s.learnings[0].trace_id, a.turn->trace().id);
  EXPECT_EQ(s.learnings[1].trace_id, b.turn->trace().id);
  int64_t counted = 0;
  // Sums over all strategies, so the check does not depend on which ones the two goals were
  // assigned to. One sample per turn makes 2.
  for (const Strategy& st : s.strategies) counted += st.Samples();
  EXPECT_EQ(counted, 2);
}

TEST_F(FinishFixture, FailingStateWriteLeavesTheOldFileWhole) {
  runtime()->StartTurn(Context(), "fix the bug", {}).turn->Finish(Error());
  std::string before = ReadFileOrDie(path("state.json"));
  // The saved file must be well above the 512-byte limit set below, or the next state write might
  // fit and the test would prove nothing.
  ASSERT_GT(before.size(), 1000u);
  StartedTurn next = runtime()->StartTurn(Context(), "fix the bug again", {});
  // Writes past 512 bytes fail with EFBIG: every log append and the state write fail.
  struct rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; when it is ignored, the write returns an error that the
  // code can handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowers the soft limit alone. The hard limit stays, so the old value can be set again without
  // special rights.
  small.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  next.turn->Finish(Error());
  // Restored before the checks, because the limit applies to the whole process, including output
  // that GoogleTest may write to a file.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(ReadFileOrDie(path("state.json")), before);
  // A failed write must also leave no temporary file behind.
  for (const std::string& name : ListNames(tmp_.path())) EXPECT_FALSE(strings::HasSuffix(name, ".tmp")) << name;
}

TEST_F(FinishFixture, DamagedStateIsKeptAndTheTurnStillLogged) {
  // JSON that breaks off in the middle: the file exists but cannot be parsed, unlike a directory
  // with no state yet.
  WriteFileOrDie(path("state.json"), "{\"nodes\": [", 0600);
  StartedTurn started = runtime()->StartTurn(Context(), "fix the bug", {});
  EXPECT_EQ(started.turn->Metrics().strategy_count, 0);
  started.turn->Finish(Error());
  // Byte for byte the same, which shows that Finish returned before its state write while the log
  // line was still added.
  EXPECT_EQ(ReadFileOrDie(path("state.json")), "{\"nodes\": [");
  EXPECT_EQ(lines(path("traces.jsonl")).size(), 1u);
  int copies = 0;
  // HasPrefix adds 0 or 1 for each name; the whole turn must leave exactly one copy of the damaged
  // file.
  for (const std::string& name : ListNames(tmp_.path())) copies += strings::HasPrefix(name, "state.json.corrupt-");
  EXPECT_EQ(copies, 1);
}

TEST(GraphUpdate, NodesEdgesStateAndCounts) {
  ExecutionTrace t;
  t.id = "t1";
  t.goal = "fix the login bug";
  t.outcome = "partial_success";
  // A failing call with two lines of error and a clean one. Only the first line may appear in the
  // node's content and constraint.
  t.tool_results = {tool("bash", "exit 1\nstack"), tool("read_file")};
  t.decision_branches = {{"Which strategy should control this turn?", "x", {"general", "code-review"}, "r"}};
  // Two of these edges are mapped into the memory graph. The third, "explains_divergence", is not,
  // which the edge count below confirms.
  t.causal_edges = {{"fact:1", "decision:t1", "influenced"}, {"decision:t1", "outcome:t1", "selected_strategy:x"},
                    {"a", "b", "explains_divergence"}};
  SystemLearning l;
  l.trace_id = "t1";
  l.bad_strategies = {"bugfix-reproduce-first"};
  l.compiler_improvements = {"improve"};
  l.memory_noise_patterns = {"noisy"};
  detail::GraphUpdate g = detail::updateGraph({}, {}, {}, t, l, kStart);
  ASSERT_EQ(g.decisions.size(), 1u);
  EXPECT_EQ(g.decisions[0].selected_option, "bugfix-reproduce-first");
  EXPECT_EQ(g.decisions[0].rejected_options, (std::vector<std::string>{"general", "code-review"}));
  // Looked up by id, so the checks do not depend on the order of the nodes.
  std::map<std::string, MemoryNode> by_id;
  for (const MemoryNode& n : g.nodes) by_id[n.id] = n;
  EXPECT_EQ(by_id.at("trace:t1").content, "goal=fix the login bug outcome=partial_success");
  EXPECT_EQ(by_id.at("trace:t1").confidence, 0.65);
  EXPECT_EQ(by_id.at("tool:t1:0").content, "bash failed: exit 1");
  EXPECT_EQ(*by_id.at("tool:t1:0").constraint,
            (Constraint{"avoid", "Do not repeat bash with the same failing condition: exit 1", "tool:t1:0"}));
  EXPECT_TRUE(by_id.at("tool:t1:1").truth_locked);
  EXPECT_EQ(by_id.at("noise:t1:0").quality, "CORRUPTED");
  EXPECT_EQ(by_id.at("learning:t1:0").constraint->type, "reference");
  // Compares whole edges, so both ends and the relation must match.
  auto has_edge = [&](MemoryEdge e) { return std::find(g.edges.begin(), g.edges.end(), e) != g.edges.end(); };
  EXPECT_TRUE(has_edge({"fact:1", "decision:t1", "supports"}));
  EXPECT_TRUE(has_edge({"decision:t1", "trace:t1", "causes"}));
  EXPECT_TRUE(has_edge({"noise:t1:0", "trace:t1", "contradicts"}));
  EXPECT_EQ(g.edges.size(), 7u);  // decision, two tools, two mapped causal edges, learning, noise

  // The same trace again keeps the first decision; truth-locked tool nodes stay.
  t.outcome = "success";
  // Runs an hour later, so that an unchanged timestamp proves the first decision was kept and not
  // replaced.
  detail::GraphUpdate again = detail::updateGraph(g.nodes, g.edges, g.decisions, t, l, kStart.Add(std::chrono::hours(1)));
  EXPECT_EQ(again.decisions.size(), 1u);
  EXPECT_EQ(again.decisions[0].timestamp, kStart);
  // Node ids come from the trace id and a position, so the same trace meets its own nodes again
  // and adds none.
  EXPECT_EQ(again.nodes.size(), g.nodes.size());

  ExecutionState es = detail::updateExecutionState({}, t, l, kStart);
  EXPECT_EQ(es.current_phase, "validated");
  t.outcome = "partial_success";
  // Feeds the previous result back in with the same learning; the lists must still hold one entry
  // each.
  es = detail::updateExecutionState(es, t, l, kStart);
  EXPECT_EQ(es.current_phase, "needs_followup");
  EXPECT_EQ(es.failed_strategies, (std::vector<std::string>{"bugfix-reproduce-first"}));
  EXPECT_EQ(es.active_constraints, (std::vector<Constraint>{{"reference", "improve", "learning:t1"}}));

  // A blank id is counted under "general", and "partial_success" counts as a failure.
  std::vector<Strategy> counted = detail::updateStrategy({}, " ", "partial_success", kStart);
  auto general = std::find_if(counted.begin(), counted.end(), [](const Strategy& s) { return s.id == "general"; });
  EXPECT_EQ(general->failures, 1);
  // An id not yet in the list is added at the end, with this outcome as its first sample.
  counted = detail::updateStrategy(counted, "brand-new", "success", kStart);
  EXPECT_EQ(counted.back().id, "brand-new");
  EXPECT_EQ(counted.back().successes, 1);
}

}  // namespace
}  // namespace kestrune::memorycompiler
