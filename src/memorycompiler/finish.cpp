/*
 * Closes a turn in two stages. Turn::Finish fills in the trace's outcome, cost, drift and scores,
 * then hands a copy to writeTraceAndLearn. That function loads the state under the runtime's
 * mutex, passes it through strategy, graph, drift and compression steps, and writes the logs
 * before the state. Later steps read what earlier ones set, so their order matters. The small
 * functions between them compute single scores or cap lists.
 */
#include "memorycompiler/finish.h"

#include <algorithm>
#include <chrono>

#include "base/env.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "fileutil/mkdir.h"
#include "memorycompiler/analysis.h"
#include "memorycompiler/compression.h"
#include "memorycompiler/contract.h"
#include "memorycompiler/drift.h"
#include "memorycompiler/graph.h"
#include "memorycompiler/graph_update.h"
#include "memorycompiler/mutations.h"
#include "memorycompiler/policy.h"
#include "memorycompiler/runtime.h"
#include "memorycompiler/strategies.h"
#include "memorycompiler/text.h"

namespace kestrune::memorycompiler {
namespace {

// Error text made of white space alone counts as no error, here and in the outcome, the cost and
// the causal edges.
bool failed(const ToolRecord& r) { return !strings::TrimSpace(r.error).empty(); }

}  // namespace

void Turn::Finish(const Error& err) {
  if (finished_ || !rt_) return;
  // Set before any work, so a second call on this object returns at once. The flag belongs to the
  // object: a copy taken before Finish can still finish for itself.
  finished_ = true;
  ExecutionTrace& t = trace_;
  t.completed_at = rt_->clock().Now().UTC();
  t.outcome = detail::outcomeFor(t.tool_results, err);
  if (err) t.failure_reason = detail::firstLine(err.Text());
  t.cost = detail::finishCostMetrics(t.cost, t.tool_results, t.started_at, t.completed_at);
  // Without an injected contract the execution is not compared with the IR, and the drift fields
  // stay as they were.
  if (metrics_.injected) {
    detail::irValidation v = detail::validateIRExecution(ir_, t);
    t.semantic_drift = v.drift;
    t.semantic_drift_hard = v.hard;
    t.semantic_drift_soft = v.soft;
    // Hard drift lowers a success and nothing else, so a failed run keeps the first line of its
    // error as the reason.
    if (v.hard_drift && t.outcome == "success") {
      t.outcome = "partial_success";
      t.failure_reason = "IR validation rejected inconsistent execution: " + strings::Join(v.hard, "; ");
    }
  }
  // Runs after the outcome is settled and links every tool result to it. The index in the tool id
  // is the position in tool_results, so that list must not be reordered between recording and
  // learning.
  for (size_t i = 0; i < t.tool_results.size(); ++i) {
    detail::appendEdge(t.causal_edges, {Sprintf("tool:%s:%d", t.id, i), "outcome:" + t.id,
                                        failed(t.tool_results[i]) ? "weakened_outcome" : "supported_outcome"});
  }
  t.efficiency_score = detail::efficiencyScore(t.tool_results, t.started_at, t.completed_at);
  // Reads the outcome, so it has to follow the IR check: a turn lowered to "partial_success"
  // scores 0.5 and not 1.
  t.memory_effectiveness = detail::memoryEffectiveness(t);
  // The trace is passed by value, so what the learning pass adds or clears does not show in the
  // turn's own trace_.
  detail::writeTraceAndLearn(*rt_, strategy_, t);
}

}  // namespace kestrune::memorycompiler

namespace kestrune::memorycompiler::detail {
namespace {

constexpr size_t kMaxLearnings = 100;
constexpr size_t kMaxDriftReports = 30;
constexpr int kTraceLines = 500;
constexpr int kLearningTraceLines = 100;
constexpr int kDebugTraceLines = 100;

// One learning per trace id: a repeated trace leaves the list as it is. Beyond 100 entries the
// oldest are dropped from the front.
void appendLearning(std::vector<SystemLearning>& learnings, const SystemLearning& learning) {
  for (const SystemLearning& l : learnings) {
    if (l.trace_id == learning.trace_id) return;
  }
  learnings.push_back(learning);
  if (learnings.size() > kMaxLearnings) learnings.erase(learnings.begin(), learnings.end() - kMaxLearnings);
}

// Keeps the last 30 reports; unlike learnings, they are not compared by trace id.
void appendDriftReport(std::vector<DriftReport>& reports, DriftReport report) {
  reports.push_back(std::move(report));
  if (reports.size() > kMaxDriftReports) reports.erase(reports.begin(), reports.end() - kMaxDriftReports);
}

void warnOnError(const Error& err, std::string_view path) {
  if (err) log::Warn("memory compiler: write failed", {{"path", path}, {"err", err}});
}

double seconds(const Time& start, const Time& end) {
  return std::chrono::duration<double>(end.Sub(start)).count();
}

}  // namespace

// Needs both the flag and the text, compared without regard to case or outer spaces. A tool that
// merely fails with the same words counts as an ordinary failure.
bool isPlanModeBlockedToolRecord(const ToolRecord& r) {
  return r.blocked && strings::EqualFold(strings::TrimSpace(r.error), "blocked: plan mode is read-only");
}

std::string outcomeFor(const std::vector<ToolRecord>& records, const Error& err) {
  if (err) return "failure";
  // Walks backwards, so an early failure followed by a good call still ends as "success". If no
  // record counts, the loop falls through to "success" as well.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (strings::TrimSpace(it->name).empty() || isPlanModeBlockedToolRecord(*it)) continue;
    return failed(*it) ? "partial_success" : "success";
  }
  return "success";
}

double efficiencyScore(const std::vector<ToolRecord>& records, const Time& start, const Time& end) {
  if (records.empty()) return 0.5;
  double d = seconds(start, end);
  // A zero or negative span, as after a clock step backwards, gets the full score and keeps the
  // formula below within 0 to 1.
  if (d <= 0) return 1;
  // Falls with time and is halved at two minutes: 120 s gives 0.5 and 360 s gives 0.25.
  return 1 / (d / 120 + 1);
}

CostMetrics finishCostMetrics(CostMetrics cost, const std::vector<ToolRecord>& records, const Time& start,
                              const Time& end) {
  // The cast cuts off fractions, so 2500.999 ms is stored as 2500. Latency and call count are
  // overwritten, while the error and truncation counts add to what the given cost already holds.
  cost.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(end.Sub(start)).count();
  cost.tool_calls = static_cast<int64_t>(records.size());
  for (const ToolRecord& r : records) {
    cost.tool_errors += failed(r) ? 1 : 0;
    cost.truncated_tool_results += r.truncated ? 1 : 0;
  }
  return cost;
}

// A turn that used no memory, strategy or steps scores 0 even when it succeeded, since its success
// says nothing about the memory.
double memoryEffectiveness(const ExecutionTrace& trace) {
  if (trace.memory_used.empty() && trace.strategy_used.empty() && trace.steps.empty()) return 0;
  if (trace.outcome == "success") return 1;
  if (trace.outcome == "partial_success") return 0.5;
  return 0;
}

double baselineScore(const std::vector<Strategy>& strategies, std::string_view id) {
  for (const Strategy& s : strategies) {
    if (s.id == id && s.Samples() > 0) {
      // Maps the success rate to 0.2 to 0.8, so a few samples cannot produce a certain 0 or 1.
      // Three successes in four samples give 0.2 + 0.6 * 0.75 = 0.65; a strategy unknown or
      // without samples gets 0.5.
      return 0.2 + 0.6 * static_cast<double>(s.successes) / static_cast<double>(s.Samples());
    }
  }
  return 0.5;
}

bool debugTraceEnabled() {
  std::string v = strings::ToLower(strings::TrimSpace(Getenv("KESTRUNE_MEMORY_COMPILER_DEBUG_TRACE").value_or("")));
  return v == "1" || v == "true" || v == "yes";
}

SplitTrace splitTrace(bool debug, const ExecutionTrace& trace, const SystemLearning& learning, const Time& now) {
  SplitTrace out;
  out.execution = trace;
  // The execution log drops these six lists. The learning record below must therefore copy from
  // trace and not from out.execution.
  out.execution.decision_branches.clear();
  out.execution.causal_edges.clear();
  out.execution.semantic_shift.clear();
  out.execution.control_signals.clear();
  out.execution.mutation_evaluations.clear();
  out.execution.tool_results.clear();
  // Mutation evaluations alone are enough for a learning record, even if the analysis found
  // nothing.
  if (hasLearning(learning) || !trace.mutation_evaluations.empty()) {
    LearningTrace l;
    l.id = trace.id;
    l.ir_version = trace.ir_version;
    l.outcome = trace.outcome;
    l.quality_score = traceQualityScore(trace);
    l.strategy_used = trace.strategy_used;
    l.memory_used = trace.memory_used;
    l.decision_branches = trace.decision_branches;
    // Stores the anchor edges picked within the budget in place of the full list; the debug copy
    // keeps the edges as they stand in the trace.
    l.causal_edges = compressCausalEdges(trace.causal_edges, kAnchorBudget).anchor_edges;
    l.semantic_drift = trace.semantic_drift;
    l.semantic_drift_hard = trace.semantic_drift_hard;
    l.semantic_drift_soft = trace.semantic_drift_soft;
    l.semantic_shift = trace.semantic_shift;
    l.control_mode = trace.control_mode;
    l.control_gain = trace.control_gain;
    l.control_signals = trace.control_signals;
    l.equilibrium_trace = trace.equilibrium_trace;
    l.compression = trace.compression;
    l.causal_findings = learning.causal_findings;
    l.compiler_improvements = learning.compiler_improvements;
    l.mutation_evaluations = trace.mutation_evaluations;
    l.cost = trace.cost;
    l.created_at = now;
    out.learning = std::move(l);
  }
  if (debug) out.debug = trace;
  return out;
}

void writeTraceAndLearn(Runtime& rt, std::string_view given_strategy, ExecutionTrace trace) {
  // Held from loading to the last write. If it were released in between, two turns finishing
  // together could each load the same state, and the later write would lose the other's learning.
  std::lock_guard lock(rt.mutex());
  const std::string& dir = rt.dir();
  // Without the directory there is nowhere to write, so the turn leaves neither logs nor state.
  if (Error err = fileutil::MkdirAllPath(dir, 0700)) {
    log::Warn("memory compiler: cannot create its directory; turn not learned", {{"dir", dir}, {"err", err}});
    return;
  }
  LoadedState loaded = rt.loadStateLocked();
  State state = std::move(loaded.state);
  state.strategies = ensureBuiltInStrategies(std::move(state.strategies));
  std::string strategy_id(given_strategy);
  if (strategy_id.empty()) strategy_id = classifyStrategy(trace.goal);

  MutationEvaluations evaluated = evaluateMutations(std::move(state.mutations), trace, rt.clock().Now().UTC());
  state.mutations = std::move(evaluated.mutations);
  trace.mutation_evaluations = std::move(evaluated.evaluations);
  Time now = rt.clock().Now().UTC();
  // Taken before updateStrategy counts this turn, so mutations are measured against earlier
  // results. With 3 successes in 4 samples it is 0.65; after one more success it would be 0.68.
  double baseline = baselineScore(state.strategies, strategy_id);
  state.strategies = updateStrategy(std::move(state.strategies), strategy_id, trace.outcome, now);
  SystemLearning learning = analyzeTrace(strategy_id, trace, now);
  if (hasLearning(learning)) appendLearning(state.learnings, learning);
  // Uses an empty drift report because drift control has not run yet. It already sees this turn's
  // learning and decides how new mutations are merged further down.
  controlPolicy policy = controlPolicyForState(state, DriftReport{});

  // The three lists are moved out and must be put back from the result before anything else reads
  // them from state.
  GraphUpdate graph = updateGraph(std::move(state.nodes), std::move(state.edges), std::move(state.decisions), trace,
                                  learning, now);
  state.nodes = std::move(graph.nodes);
  state.edges = std::move(graph.edges);
  state.decisions = std::move(graph.decisions);
  state.execution_state = updateExecutionState(state.execution_state, trace, learning, now);
  updateNoisyRefs(state.noisy_refs, learning);
  state.mutations = mergeMutationsWithPolicy(state.mutations, mutationsFromLearning(baseline, learning, now), policy);

  DriftResult drift = applyDriftControl(now, trace.id, std::move(state));
  state = std::move(drift.state);
  // Computed again, now with the drift found in this turn. This second policy, and not the first,
  // is what the trace records and the compression uses.
  controlPolicy after = controlPolicyForState(state, drift.report);
  trace.semantic_shift = after.semantic_shift;
  trace.control_mode = after.mode;
  trace.control_gain = after.gain;
  trace.control_signals = after.control_signals;
  trace.equilibrium_trace = equilibriumTraceForPolicy(after);
  // Moves the report away, so it must come after the policy has read it.
  if (hasDrift(drift.report)) appendDriftReport(state.drift_reports, std::move(drift.report));

  Compressed compressed = applyCausalCompression(now, std::move(state), std::move(trace), learning, after);
  state = std::move(compressed.state);
  trace = std::move(compressed.trace);
  state.updated_at = now;

  // Split only now, so that the written records carry the control fields and the result of the
  // compression.
  SplitTrace split = splitTrace(debugTraceEnabled(), trace, learning, rt.clock().Now().UTC());
  auto path = [&](std::string_view name) { return filepath::Join(dir, std::string(name)); };
  // A failed append is logged and the next write still goes ahead, so a broken log does not cost
  // the state.
  warnOnError(appendBoundedJSONL(path(kTracesFile), split.execution, kTraceLines), path(kTracesFile));
  if (split.learning) {
    warnOnError(appendBoundedJSONL(path(kLearningTracesFile), *split.learning, kLearningTraceLines),
                path(kLearningTracesFile));
  }
  if (split.debug) {
    warnOnError(appendBoundedJSONL(path(kDebugTracesFile), *split.debug, kDebugTraceLines), path(kDebugTracesFile));
  }
  // Writing here would replace a file whose content could not be loaded with a state that lacks
  // it. The logs above are written all the same.
  if (!loaded.usable) {
    log::Warn("memory compiler: state file kept as it is; this turn's learning is not saved",
              {{"path", path(kStateFile)}});
    return;
  }
  warnOnError(writeJSON(path(kStateFile), state), path(kStateFile));
}

}  // namespace kestrune::memorycompiler::detail
