/*
 * Starts a turn: it loads the stored state, plans for the goal, and returns the contract text to
 * inject together with a Turn that carries the trace and metrics. Runtimes on the same cleaned
 * directory share one mutex, held here just while the state is read; planning then works on a
 * private snapshot. The Turn keeps its Runtime alive, and the caller may add tool results to it or
 * withdraw the injection.
 */
#include "memorycompiler/runtime.h"

#include <map>

#include "base/filepath.h"
#include "base/strings.h"
#include "memorycompiler/contract.h"
#include "memorycompiler/graph.h"
#include "memorycompiler/planner.h"
#include "memorycompiler/policy.h"
#include "memorycompiler/text.h"
#include "textutil/referenced_context.h"

namespace kestrune::memorycompiler {
namespace {

constexpr std::string_view kStrategyQuestion = "Which strategy should control this turn?";

TurnMetrics turnMetricsForIR(const PlannerIR& ir, const State& state, int64_t high_signal_nodes) {
  TurnMetrics m;
  m.useful_ir = detail::hasUsefulIR(ir);
  m.memory_references = static_cast<int64_t>(ir.memory_references.size());
  m.constraints = static_cast<int64_t>(ir.constraints.size());
  m.risk_notes = static_cast<int64_t>(ir.risk_notes.size());
  m.execution_steps = static_cast<int64_t>(ir.execution_steps.size());
  m.total_nodes = static_cast<int64_t>(state.nodes.size());
  // Passed in because planning has already counted these nodes; the tool results are counted here
  // by their type.
  m.high_signal_nodes = high_signal_nodes;
  for (const MemoryNode& n : state.nodes) m.tool_result_nodes += n.type == "tool_result" ? 1 : 0;
  m.decision_nodes = static_cast<int64_t>(state.decisions.size());
  m.strategy_count = static_cast<int64_t>(state.strategies.size());
  m.learning_count = static_cast<int64_t>(state.learnings.size());
  return m;
}

std::vector<DecisionBranch> decisionBranches(const PlannerIR& ir) {
  // Without a selected strategy the trace gets no branch at all, not one with a blank choice.
  if (!ir.strategy_selection || ir.strategy_selection->selected.empty()) return {};
  DecisionBranch b;
  b.question = std::string(kStrategyQuestion);
  b.selected = ir.strategy_selection->selected;
  for (const RejectedStrategy& r : ir.strategy_selection->rejected) b.rejected.push_back(r.id);
  b.selection_reason = ir.strategy_selection->reason;
  return {std::move(b)};
}

}  // namespace

std::shared_ptr<Runtime> Runtime::New(std::string_view dir) { return New(dir, Options{}); }

std::shared_ptr<Runtime> Runtime::New(std::string_view dir, Options options) {
  // A blank directory yields a null pointer, which callers must test before use.
  if (strings::TrimSpace(dir).empty()) return nullptr;
  // Cleaning comes before the lock lookup because the lock table is keyed by this string: two
  // spellings that clean to the same path must share a mutex.
  std::string cleaned = filepath::Clean(dir);
  if (options.clock == nullptr) options.clock = &SystemClock();
  // StartTurn calls shared_from_this(), which needs the object to be owned by a shared_ptr.
  return std::make_shared<Runtime>(cleaned, detail::runtimeLockForDir(cleaned), std::move(options));
}

Runtime::Runtime(std::string dir, std::shared_ptr<std::mutex> mu, Options options)
    : dir_(std::move(dir)), mu_(std::move(mu)), options_(std::move(options)) {}

// The caller must hold *mu_.
detail::LoadedState Runtime::loadStateLocked() {
  detail::LoadedState loaded = detail::readStateFile(dir_, clock().Now().UTC());
  // Runs with the mutex held. std::mutex is not recursive, so a hook must not load state for the
  // same directory on this thread.
  if (options_.after_state_read) options_.after_state_read();
  return loaded;
}

detail::LoadedState Runtime::loadState() {
  std::lock_guard lock(*mu_);
  return loadStateLocked();
}

StartedTurn Runtime::StartTurn(const Context& ctx, std::string_view input,
                               const std::vector<provider::Message>& /*messages*/) {
  // The prefix is stripped only for the goal; planning and the token estimate below receive the
  // full input.
  std::string goal = detail::summarizeGoal(textutil::StripReferencedContextPrefix(input));
  // The lock is released once this returns, so the stored state may change while the turn is being
  // planned.
  State state = loadState().state;
  detail::PlannedIR planned = detail::buildIRWithPolicy(goal, input, state, clock().Now().UTC());
  const PlannerIR& ir = planned.ir;
  // Read again after planning, so that the trace id and started_at come from the same instant.
  Time planned_at = clock().Now().UTC();
  std::string trace_id = detail::traceID(planned_at);

  ExecutionTrace trace;
  trace.id = trace_id;
  trace.ir_version = std::string(kIRVersion);
  trace.goal = goal;
  trace.steps = ir.execution_steps;
  std::string selected = ir.strategy_selection ? ir.strategy_selection->selected : "";
  trace.strategy_used = {selected};
  for (const std::string& id : detail::memoryRefIDs(ir)) trace.memory_used.push_back(id);
  trace.decision_branches = decisionBranches(ir);
  trace.causal_edges = detail::causalEdgesForIR(trace_id, ir);
  trace.semantic_shift = planned.policy.semantic_shift;
  trace.control_mode = planned.policy.mode;
  trace.control_gain = planned.policy.gain;
  trace.control_signals = planned.policy.control_signals;
  trace.equilibrium_trace = detail::equilibriumTraceForPolicy(planned.policy);
  int64_t input_tokens = detail::estimateTokens(input);
  trace.cost.estimated_input_tokens = input_tokens;
  trace.started_at = planned_at;

  TurnMetrics metrics = turnMetricsForIR(ir, state, planned.high_signal_nodes);
  // The trace is moved into the turn here, so later changes must go through turn->trace_.
  auto turn = std::make_shared<Turn>(shared_from_this(), ir, std::move(trace), selected,
                                     detail::memoryCitationsForIR(ir), metrics);
  if (!detail::hasUsefulIR(ir)) return {"", turn};
  auto contract = detail::compileExecutionContract(ir);
  // A failed compilation or a cancelled context still returns the turn, with no text and injected
  // not set, so the trace is kept.
  if (!contract || ctx.Err()) return {"", turn};
  int64_t compiled = detail::estimateTokens(*contract);
  // With 80 input tokens, a contract of 120 gives an overhead of 40, and one of 50 gives 0.
  int64_t overhead = compiled > input_tokens ? compiled - input_tokens : 0;
  turn->trace_.cost.estimated_compiled_tokens = compiled;
  turn->trace_.cost.estimated_ir_overhead_tokens = overhead;
  turn->metrics_.injected = true;
  turn->metrics_.compiled_tokens = compiled;
  turn->metrics_.ir_overhead_tokens = overhead;
  return {std::move(*contract), turn};
}

Turn::Turn(std::shared_ptr<Runtime> rt, PlannerIR ir, ExecutionTrace trace, std::string strategy,
           std::vector<provider::MemoryCitation> citations, TurnMetrics metrics)
    : rt_(std::move(rt)),
      ir_(std::move(ir)),
      trace_(std::move(trace)),
      strategy_(std::move(strategy)),
      citations_(std::move(citations)),
      metrics_(metrics) {}

std::vector<provider::MemoryCitation> Turn::MemoryCitations() const {
  // Citations are held from the start but shown only if the contract was injected.
  if (!metrics_.injected) return {};
  return citations_;
}

// Removes what would credit the turn to a plan the model did not receive: citations, compiled
// costs, steps, memory, edges and strategy. The input token estimate, the control values and the
// recorded tool results stay.
void Turn::SuppressInjection() {
  citations_.clear();
  metrics_.injected = false;
  metrics_.compiled_tokens = 0;
  metrics_.ir_overhead_tokens = 0;
  trace_.cost.estimated_compiled_tokens = 0;
  trace_.cost.estimated_ir_overhead_tokens = 0;
  trace_.steps.clear();
  trace_.memory_used.clear();
  trace_.decision_branches.clear();
  trace_.causal_edges.clear();
  trace_.strategy_used.clear();
  strategy_.clear();
}

void Turn::RecordToolResults(const std::vector<ToolRecord>& records) {
  // Appends, so it can be called several times in a turn; repeated records are kept.
  trace_.tool_results.insert(trace_.tool_results.end(), records.begin(), records.end());
}

}  // namespace kestrune::memorycompiler

namespace kestrune::memorycompiler::detail {

// Returns the same mutex for equal strings throughout the process. table_mu protects only the
// table, and entries are never removed, so a later Runtime on the directory gets the same lock.
std::shared_ptr<std::mutex> runtimeLockForDir(const std::string& dir) {
  static std::mutex table_mu;
  static auto* table = new std::map<std::string, std::shared_ptr<std::mutex>>();  // lives as long as the process
  std::lock_guard lock(table_mu);
  // operator[] inserts a null pointer for a new directory, and the reference lets the next line
  // fill that slot in place.
  auto& mu = (*table)[dir];
  if (!mu) mu = std::make_shared<std::mutex>();
  return mu;
}

// Links inputs to the decision and the decision to the outcome. For trace id "t1", a memory
// reference m gives m -> "decision:t1", and a selected strategy gives "decision:t1" ->
// "outcome:t1".
std::vector<CausalEdge> causalEdgesForIR(std::string_view trace_id, const PlannerIR& ir) {
  std::string decision = "decision:" + std::string(trace_id);
  std::string outcome = "outcome:" + std::string(trace_id);
  std::vector<CausalEdge> edges;
  for (const MemoryRef& r : ir.memory_references) appendEdge(edges, {r.id, decision, "influenced"});
  for (const Constraint& c : ir.constraints) {
    if (!c.source.empty()) appendEdge(edges, {c.source, decision, "constrained"});
  }
  if (ir.strategy_selection && !ir.strategy_selection->selected.empty()) {
    appendEdge(edges, {decision, outcome, "selected_strategy:" + ir.strategy_selection->selected});
  }
  return edges;
}

}  // namespace kestrune::memorycompiler::detail
