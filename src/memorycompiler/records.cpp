/*
 * Maps the record types to JSON through tables that pair a key with a member pointer, one table
 * serving both writing and reading. The order of entries in a table is the order of keys in the
 * file, so moving an entry changes the output. The optional third argument says when a key is left
 * out: kEmpty goes with strings and containers, kZero with numbers and flags, kAbsent with
 * std::optional members. State has hand-written functions because a null document needs its own
 * case; the other records use the macro. The two trace types splice a shared block of keys between
 * their own.
 */
#include "memorycompiler/records.h"

#include "base/json_table.h"

namespace kestrune::memorycompiler {

using json::Field;
using enum json::Omit;

namespace {

// The keys an execution trace and a learning trace share, in the same order in both.
template <class T>
constexpr auto traceCoreFields() {
  // The member pointers are taken through T, so a trace type that lacks one of these members, or
  // spells it differently, does not compile. A key added here lands in both trace formats at once.
  return json::Fields(
      Field{"strategy_used", &T::strategy_used, kEmpty}, Field{"memory_used", &T::memory_used, kEmpty},
      Field{"decision_branches", &T::decision_branches, kEmpty},
      Field{"causal_edges", &T::causal_edges, kEmpty}, Field{"semantic_drift", &T::semantic_drift, kEmpty},
      Field{"semantic_drift_hard", &T::semantic_drift_hard, kEmpty},
      Field{"semantic_drift_soft", &T::semantic_drift_soft, kEmpty},
      Field{"semantic_shift", &T::semantic_shift, kEmpty}, Field{"control_mode", &T::control_mode, kEmpty},
      Field{"control_gain", &T::control_gain, kZero}, Field{"control_signals", &T::control_signals, kEmpty},
      Field{"equilibrium_trace", &T::equilibrium_trace, kAbsent},
      Field{"compression", &T::compression, kAbsent});
}

}  // namespace

double Strategy::SuccessRate() const {
  int64_t n = Samples();
  // Without this check the division would be 0.0 / 0.0, which is NaN; that compares false with
  // everything and would upset the score comparisons in ranking.
  if (n == 0) return 0;
  return static_cast<double>(successes) / static_cast<double>(n);
}

// A constexpr variable at namespace scope has internal linkage, so these tables stay private to
// this translation unit even though they sit outside the anonymous namespace.
constexpr auto kConstraintFields =
    json::Fields(Field{"type", &Constraint::type}, Field{"text", &Constraint::text},
                 Field{"source", &Constraint::source, kEmpty});
// Only source may be missing from the output; type and text have no marker and are written even
// when empty.
KESTRUNE_JSON_RECORD(Constraint, kConstraintFields, "Constraint")

constexpr auto kStepFields = json::Fields(Field{"id", &Step::id}, Field{"action", &Step::action});
// Both keys are written even when empty, so a step keeps the same shape wherever it is nested, in
// a strategy's plan or in a trace.
KESTRUNE_JSON_RECORD(Step, kStepFields, "Step")

constexpr auto kMemoryNodeFields = json::Fields(
    Field{"id", &MemoryNode::id}, Field{"type", &MemoryNode::type}, Field{"content", &MemoryNode::content},
    Field{"timestamp", &MemoryNode::timestamp}, Field{"confidence", &MemoryNode::confidence},
    Field{"quality", &MemoryNode::quality}, Field{"constraint", &MemoryNode::constraint, kAbsent},
    Field{"truth_locked", &MemoryNode::truth_locked, kZero});
// constraint is left out when the optional holds no value, which differs from a constraint whose
// texts are empty. truth_locked appears only when true, and a missing key reads back as the
// default false.
KESTRUNE_JSON_RECORD(MemoryNode, kMemoryNodeFields, "MemoryNode")

constexpr auto kDecisionNodeFields =
    json::Fields(Field{"id", &DecisionNode::id}, Field{"question", &DecisionNode::question},
                 Field{"selected_option", &DecisionNode::selected_option},
                 Field{"rejected_options", &DecisionNode::rejected_options, kEmpty},
                 Field{"reasoning", &DecisionNode::reasoning}, Field{"timestamp", &DecisionNode::timestamp});
// The keys differ from those of DecisionBranch although the content is similar: selected_option,
// rejected_options and reasoning here, selected, rejected and selection_reason there. The two
// tables cannot stand in for each other.
KESTRUNE_JSON_RECORD(DecisionNode, kDecisionNodeFields, "DecisionNode")

constexpr auto kDecisionBranchFields =
    json::Fields(Field{"question", &DecisionBranch::question}, Field{"selected", &DecisionBranch::selected},
                 Field{"rejected", &DecisionBranch::rejected, kEmpty},
                 Field{"selection_reason", &DecisionBranch::selection_reason, kEmpty});
// Question and selected are written in any case, while an empty list of rejected ids or an empty
// reason is dropped.
KESTRUNE_JSON_RECORD(DecisionBranch, kDecisionBranchFields, "DecisionBranch")

constexpr auto kExecutionStateFields =
    json::Fields(Field{"goal_state", &ExecutionState::goal_state, kEmpty},
                 Field{"current_phase", &ExecutionState::current_phase, kEmpty},
                 Field{"known_facts", &ExecutionState::known_facts, kEmpty},
                 Field{"active_constraints", &ExecutionState::active_constraints, kEmpty},
                 Field{"failed_strategies", &ExecutionState::failed_strategies, kEmpty},
                 Field{"updated_at", &ExecutionState::updated_at});
// updated_at is the one key without a marker, so a state with nothing else filled in still encodes
// as an object holding that time.
KESTRUNE_JSON_RECORD(ExecutionState, kExecutionStateFields, "ExecutionState")

constexpr auto kStrategyFields = json::Fields(
    Field{"id", &Strategy::id}, Field{"preconditions", &Strategy::preconditions, kEmpty},
    Field{"execution_plan", &Strategy::execution_plan, kEmpty}, Field{"successes", &Strategy::successes},
    Field{"failures", &Strategy::failures}, Field{"last_used_at", &Strategy::last_used_at},
    Field{"description", &Strategy::description, kEmpty});
// successes and failures are written even when 0, so an untried strategy shows both counts
// explicitly. The sample count and the success rate are not stored, as both follow from these two
// numbers.
KESTRUNE_JSON_RECORD(Strategy, kStrategyFields, "Strategy")

constexpr auto kCompilerMutationFields = json::Fields(
    Field{"target", &CompilerMutation::target}, Field{"change", &CompilerMutation::change},
    Field{"reason", &CompilerMutation::reason},
    Field{"evidence_trace_ids", &CompilerMutation::evidence_trace_ids, kEmpty},
    Field{"status", &CompilerMutation::status, kEmpty},
    Field{"baseline_score", &CompilerMutation::baseline_score, kZero},
    Field{"evaluation_trace_ids", &CompilerMutation::evaluation_trace_ids, kEmpty},
    Field{"evaluation_score", &CompilerMutation::evaluation_score, kZero},
    Field{"evaluation_reason", &CompilerMutation::evaluation_reason, kEmpty},
    Field{"applied", &CompilerMutation::applied}, Field{"created_at", &CompilerMutation::created_at},
    Field{"updated_at", &CompilerMutation::updated_at});
// A baseline_score or evaluation_score of exactly 0 is left out and comes back as the member
// default of 0, so in the file it looks the same as a score that was never set. applied has no
// marker and is written when false as well.
KESTRUNE_JSON_RECORD(CompilerMutation, kCompilerMutationFields, "CompilerMutation")

constexpr auto kMutationEvaluationFields = json::Fields(
    Field{"target", &MutationEvaluation::target}, Field{"change", &MutationEvaluation::change},
    Field{"reason", &MutationEvaluation::reason}, Field{"decision", &MutationEvaluation::decision},
    Field{"score", &MutationEvaluation::score}, Field{"baseline", &MutationEvaluation::baseline},
    Field{"trials", &MutationEvaluation::trials});
// No key has a marker here, unlike in CompilerMutation, so a score, baseline or trial count of 0
// stays visible in the trace.
KESTRUNE_JSON_RECORD(MutationEvaluation, kMutationEvaluationFields, "MutationEvaluation")

constexpr auto kSystemLearningFields =
    json::Fields(Field{"trace_id", &SystemLearning::trace_id},
                 Field{"bad_strategies", &SystemLearning::bad_strategies, kEmpty},
                 Field{"good_patterns", &SystemLearning::good_patterns, kEmpty},
                 Field{"memory_noise_patterns", &SystemLearning::memory_noise_patterns, kEmpty},
                 Field{"causal_findings", &SystemLearning::causal_findings, kEmpty},
                 Field{"compiler_improvements", &SystemLearning::compiler_improvements, kEmpty},
                 Field{"created_at", &SystemLearning::created_at});
// The lists vanish when empty; the trace id and the creation time remain, so a learning without
// findings can still be tied to its trace.
KESTRUNE_JSON_RECORD(SystemLearning, kSystemLearningFields, "SystemLearning")

constexpr auto kDriftReportFields =
    json::Fields(Field{"trace_id", &DriftReport::trace_id, kEmpty},
                 Field{"overused_strategies", &DriftReport::overused_strategies, kEmpty},
                 Field{"stale_memory_nodes", &DriftReport::stale_memory_nodes, kEmpty},
                 Field{"conflicting_facts", &DriftReport::conflicting_facts, kEmpty},
                 Field{"created_at", &DriftReport::created_at});
// trace_id carries kEmpty here but not in SystemLearning, so a drift report may be stored without
// naming a trace.
KESTRUNE_JSON_RECORD(DriftReport, kDriftReportFields, "DriftReport")

constexpr auto kToolRecordFields = json::Fields(
    Field{"id", &ToolRecord::id, kEmpty}, Field{"name", &ToolRecord::name},
    Field{"args", &ToolRecord::args, kEmpty}, Field{"output", &ToolRecord::output, kEmpty},
    Field{"error", &ToolRecord::error, kEmpty}, Field{"read_only", &ToolRecord::read_only},
    Field{"blocked", &ToolRecord::blocked, kZero}, Field{"duration_ms", &ToolRecord::duration_ms, kZero},
    Field{"truncated", &ToolRecord::truncated, kZero});
// read_only is written for both values, whereas blocked and truncated appear only when true. A
// duration of 0 ms is dropped too and reads back as 0.
KESTRUNE_JSON_RECORD(ToolRecord, kToolRecordFields, "ToolRecord")

constexpr auto kCostMetricsFields =
    json::Fields(Field{"estimated_input_tokens", &CostMetrics::estimated_input_tokens, kZero},
                 Field{"estimated_compiled_tokens", &CostMetrics::estimated_compiled_tokens, kZero},
                 Field{"estimated_ir_overhead_tokens", &CostMetrics::estimated_ir_overhead_tokens, kZero},
                 Field{"latency_ms", &CostMetrics::latency_ms, kZero},
                 Field{"tool_calls", &CostMetrics::tool_calls, kZero},
                 Field{"tool_errors", &CostMetrics::tool_errors, kZero},
                 Field{"truncated_tool_results", &CostMetrics::truncated_tool_results, kZero});
// Zero counts are dropped one by one, so metrics with nothing counted become an empty object. The
// trace tables give cost no marker, which keeps that empty object in the trace.
KESTRUNE_JSON_RECORD(CostMetrics, kCostMetricsFields, "CostMetrics")

constexpr auto kEquilibriumTraceFields =
    json::Fields(Field{"state", &EquilibriumTrace::state, kEmpty},
                 Field{"control_graph_entropy", &EquilibriumTrace::control_graph_entropy, kZero},
                 Field{"system_stability_score", &EquilibriumTrace::system_stability_score, kZero},
                 Field{"convergence_velocity", &EquilibriumTrace::convergence_velocity, kZero},
                 Field{"oscillation_index", &EquilibriumTrace::oscillation_index, kZero},
                 Field{"actions", &EquilibriumTrace::actions, kEmpty});
// The traces mark this record kAbsent, which asks whether the optional holds a value and not
// whether its contents are zero. A trace object with zero readings is therefore different from
// none.
KESTRUNE_JSON_RECORD(EquilibriumTrace, kEquilibriumTraceFields, "EquilibriumTrace")

constexpr auto kExecutionTraceFields = std::tuple_cat(
    json::Fields(Field{"id", &ExecutionTrace::id}, Field{"ir_version", &ExecutionTrace::ir_version},
                 Field{"goal", &ExecutionTrace::goal}, Field{"steps", &ExecutionTrace::steps, kEmpty},
                 Field{"outcome", &ExecutionTrace::outcome},
                 Field{"efficiency_score", &ExecutionTrace::efficiency_score},
                 Field{"memory_effectiveness", &ExecutionTrace::memory_effectiveness}),
    traceCoreFields<ExecutionTrace>(),
    json::Fields(Field{"cost", &ExecutionTrace::cost},
                 Field{"mutation_evaluations", &ExecutionTrace::mutation_evaluations, kEmpty},
                 Field{"failure_reason", &ExecutionTrace::failure_reason, kEmpty},
                 Field{"tool_results", &ExecutionTrace::tool_results, kEmpty},
                 Field{"started_at", &ExecutionTrace::started_at},
                 Field{"completed_at", &ExecutionTrace::completed_at}));
// tuple_cat keeps the order of its arguments, so the shared block falls between
// memory_effectiveness and cost. A new key must go into the part that matches its place in the
// file.
KESTRUNE_JSON_RECORD(ExecutionTrace, kExecutionTraceFields, "ExecutionTrace")

constexpr auto kLearningTraceFields = std::tuple_cat(
    json::Fields(Field{"id", &LearningTrace::id}, Field{"ir_version", &LearningTrace::ir_version},
                 Field{"outcome", &LearningTrace::outcome},
                 Field{"quality_score", &LearningTrace::quality_score}),
    traceCoreFields<LearningTrace>(),
    json::Fields(Field{"causal_findings", &LearningTrace::causal_findings, kEmpty},
                 Field{"compiler_improvements", &LearningTrace::compiler_improvements, kEmpty},
                 Field{"mutation_evaluations", &LearningTrace::mutation_evaluations, kEmpty},
                 Field{"cost", &LearningTrace::cost}, Field{"created_at", &LearningTrace::created_at}));
// cost and mutation_evaluations occur in both traces but stay out of the shared block, because
// their order differs: here the evaluations come before the cost, in the execution trace after it.
KESTRUNE_JSON_RECORD(LearningTrace, kLearningTraceFields, "LearningTrace")

constexpr auto kStateFields = json::Fields(
    Field{"nodes", &State::nodes, kEmpty}, Field{"edges", &State::edges, kEmpty},
    Field{"decisions", &State::decisions, kEmpty}, Field{"execution_state", &State::execution_state},
    Field{"strategies", &State::strategies, kEmpty}, Field{"mutations", &State::mutations, kEmpty},
    Field{"learnings", &State::learnings, kEmpty}, Field{"drift_reports", &State::drift_reports, kEmpty},
    Field{"compression_reports", &State::compression_reports, kEmpty},
    Field{"noisy_refs", &State::noisy_refs, kEmpty}, Field{"updated_at", &State::updated_at});
void to_json(Json& j, const State& v) {
  // execution_state and updated_at have no marker, so even an empty state writes these two keys.
  json::Encode(j, v, kStateFields);
}
// For a null document *out keeps whatever the caller put there, so it reads as empty only if a
// default-constructed State was passed in.
Error FromJson(const Json& j, State* out) {
  // A document that is null reads as an empty state, as Go's decoder leaves the
  // value untouched for it.
  if (j.is_null()) return {};
  return json::Decode(j, out, kStateFields, "state");
}

}  // namespace kestrune::memorycompiler
