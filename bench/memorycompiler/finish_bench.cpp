// The end of a turn on a workspace whose compiler state is at every bound (300 nodes,
// 600 edges, 100 decisions, 100 learnings, 30 compression reports, 50 mutations, a
// full 500-line trace log): the whole learning pass, beside the atomic write of the
// same state file alone and its encoding alone, so the share of learning, encoding
// and durable writing can be read off.
#include <benchmark/benchmark.h>

#include "base/format.h"
#include "fileutil/test_util.h"
#include "memorycompiler/compression.h"
#include "memorycompiler/runtime.h"
#include "memorycompiler/state_files.h"
#include "memorycompiler/strategies.h"

namespace kestrune::memorycompiler {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// Fills a State up to its bounds and times what a turn does with it. maximalState builds the state
// in memory, and Workspace writes it with a trace log into a temporary directory. The two turn
// benchmarks open a Runtime on that directory, while the other two write or encode the state
// directly. The fixed time keeps the generated stamps the same from run to run.
const Time kNow = Time::Date(2026, 6, 1, 12, 0, 0, 0);

// The order matters: edges take their ids from the nodes, and the policy is computed from the
// filled state before the compression passes use it. noisy_refs is set last, after those passes,
// since each of them replaces the whole state.
State maximalState() {
  State s;
  for (int i = 0; i < 300; ++i) {
    MemoryNode n;
    // Four nodes in a row share a stamp and differ in the last number, so every id is unique: i =
    // 7 gives 7 / 4 = 1 and 7 % 4 = 3, and the id ends in .000000001-1f:3.
    n.id = Sprintf("tool:20260601T120000.%09d-1f:%d", i / 4, i % 4);
    n.type = i % 3 == 0 ? "tool_result" : "state";
    n.content = i % 2 ? Sprintf("bash failed: exit status %d", i) : "read_file succeeded";
    n.timestamp = kNow.Add(-std::chrono::minutes(i));
    n.confidence = 0.5 + (i % 40) / 100.0;
    n.quality = i % 5 == 0 ? "MEDIUM_SIGNAL" : "HIGH_SIGNAL";
    n.truth_locked = n.type == "tool_result";
    // Odd nodes are the ones with failure text, and only they carry a constraint, which refers
    // back to its node by id.
    if (i % 2) n.constraint = Constraint{"avoid", "Do not repeat bash with the same failing condition", n.id};
    s.nodes.push_back(std::move(n));
  }
  static const char* kRelations[] = {"supports", "derived_from", "depends_on", "causes", "contradicts"};
  for (int i = 0; i < 600; ++i) {
    // The stride spreads the targets over the nodes: edge 0 runs from node 0 to 1, edge 1 from
    // node 1 to 8. No edge points back at its own node, since 6i + 1 is never a multiple of 300.
    s.edges.push_back({s.nodes[i % 300].id, s.nodes[(i * 7 + 1) % 300].id, kRelations[i % 5]});
  }
  for (int i = 0; i < 100; ++i) {
    std::string trace_id = Sprintf("20260601T11%04d.000000000-%x", i, i);
    s.decisions.push_back({"decision:" + trace_id, "Which execution strategy should guide this turn?", "general",
                           {"code-review", "bugfix-reproduce-first"}, "Selected by the registry.", kNow});
    SystemLearning l;
    l.trace_id = trace_id;
    l.good_patterns = {"general"};
    l.causal_findings = {"memory fact:" + std::to_string(i) + " supported successful outcome"};
    l.created_at = kNow;
    s.learnings.push_back(std::move(l));
  }
  for (int i = 0; i < 50; ++i) {
    CompilerMutation m;
    m.target = "strategy_selector";
    m.change = "add_constraint";
    m.reason = "avoid repeating bash after repeated error: exit status " + std::to_string(i);
    m.status = "accepted";
    m.applied = true;
    m.created_at = kNow;
    s.mutations.push_back(std::move(m));
  }
  s.strategies = detail::ensureBuiltInStrategies({});
  s.execution_state.known_facts.assign(40, "strategy succeeded: general");
  detail::controlPolicy policy = detail::controlPolicyForState(s, {});
  for (int i = 0; i < 30; ++i) {
    ExecutionTrace t;
    t.id = Sprintf("report-%d", i);
    t.outcome = "success";
    for (int e = 0; e < 16; ++e) t.causal_edges.push_back({Sprintf("tool:%d", e), "outcome", "supported_outcome"});
    // Each pass consumes the state and hands back the next one, so the result must be assigned to
    // s again before the following report is added. The policy stays the one computed before the
    // first pass.
    s = detail::applyCausalCompression(kNow, std::move(s), t, {}, policy).state;
  }
  s.noisy_refs = {{"bash repeated error: exit status 1", 3}};
  return s;
}

// Members are initialized in the order of declaration, so the directory and the state both exist
// when the constructor body writes the files. Each benchmark makes its own workspace, so files
// changed by one do not reach the next.
struct Workspace {
  TempDir tmp;
  State state = maximalState();
  Workspace() {
    if (detail::writeJSON(tmp.Join("state.json"), state)) std::abort();
    std::string log;
    for (int i = 0; i < 500; ++i) log += R"({"id":"old","outcome":"success","cost":{}})" "\n";
    WriteFileOrDie(tmp.Join("traces.jsonl"), log, 0600);
  }
};

void BM_FinishOnMaximalState(benchmark::State& state) {
  Workspace ws;
  auto rt = Runtime::New(ws.tmp.path());
  std::vector<ToolRecord> tools(8);
  for (size_t i = 0; i < tools.size(); ++i) tools[i].name = i % 2 ? "bash" : "read_file";
  // Index 7 is odd and so a bash record; it is the only one of the eight that fails.
  tools[7].error = "exit status 1";
  for (auto _ : state) {
    // Starting the turn and recording its tools happen with the clock stopped, so that Finish
    // alone is timed.
    state.PauseTiming();
    StartedTurn started = rt->StartTurn(Context(), "fix the failing build in the parser", {});
    started.turn->RecordToolResults(tools);
    state.ResumeTiming();
    started.turn->Finish(Error());
  }
}
BENCHMARK(BM_FinishOnMaximalState)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_StartTurnOnMaximalState(benchmark::State& state) {
  Workspace ws;
  auto rt = Runtime::New(ws.tmp.path());
  for (auto _ : state) benchmark::DoNotOptimize(rt->StartTurn(Context(), "fix the failing build", {}));
}
BENCHMARK(BM_StartTurnOnMaximalState)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_WriteStateAlone(benchmark::State& state) {
  Workspace ws;
  // The conversion to Json happens once, outside the loop, whereas BM_EncodeStateAlone repeats it
  // in every iteration; allow for that when comparing the two times.
  Json value = ws.state;
  for (auto _ : state) {
    if (detail::writeJSON(ws.tmp.Join("state.json"), value)) std::abort();
  }
  state.counters["bytes"] = static_cast<double>(MarshalIndent(value, "", "  ")->size());
}
BENCHMARK(BM_WriteStateAlone)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_EncodeStateAlone(benchmark::State& state) {
  State s = maximalState();
  for (auto _ : state) benchmark::DoNotOptimize(MarshalIndent(Json(s), "", "  "));
}
BENCHMARK(BM_EncodeStateAlone)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace kestrune::memorycompiler
