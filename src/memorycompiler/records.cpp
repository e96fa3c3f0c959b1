#include "memorycompiler/records.h"

namespace kestrune::memorycompiler {

using detail::GetCounts;
using detail::GetOptional;
using detail::GetRecord;
using detail::GetRecords;
using detail::PutBool;
using detail::PutCounts;
using detail::PutDouble;
using detail::PutInt;
using detail::PutList;
using detail::PutString;

namespace {

// The keys an execution trace and a learning trace share, in the same order in both.
template <class T>
void putTraceCore(Json& j, const T& v) {
  PutList(j, "strategy_used", v.strategy_used);
  PutList(j, "memory_used", v.memory_used);
  PutList(j, "decision_branches", v.decision_branches);
  PutList(j, "causal_edges", v.causal_edges);
  PutList(j, "semantic_drift", v.semantic_drift);
  PutList(j, "semantic_drift_hard", v.semantic_drift_hard);
  PutList(j, "semantic_drift_soft", v.semantic_drift_soft);
  PutList(j, "semantic_shift", v.semantic_shift);
  PutString(j, "control_mode", v.control_mode);
  PutDouble(j, "control_gain", v.control_gain);
  PutList(j, "control_signals", v.control_signals);
  if (v.equilibrium_trace) j["equilibrium_trace"] = *v.equilibrium_trace;
  if (v.compression) j["compression"] = *v.compression;
}

template <class T>
Error getTraceCore(const Json& j, T* out) {
  TRY(GetStrings(j, "strategy_used", &out->strategy_used));
  TRY(GetStrings(j, "memory_used", &out->memory_used));
  TRY(GetRecords(j, "decision_branches", &out->decision_branches));
  TRY(GetRecords(j, "causal_edges", &out->causal_edges));
  TRY(GetStrings(j, "semantic_drift", &out->semantic_drift));
  TRY(GetStrings(j, "semantic_drift_hard", &out->semantic_drift_hard));
  TRY(GetStrings(j, "semantic_drift_soft", &out->semantic_drift_soft));
  TRY(GetStrings(j, "semantic_shift", &out->semantic_shift));
  TRY(GetString(j, "control_mode", &out->control_mode));
  TRY(GetDouble(j, "control_gain", &out->control_gain));
  TRY(GetStrings(j, "control_signals", &out->control_signals));
  TRY(GetOptional(j, "equilibrium_trace", &out->equilibrium_trace));
  TRY(GetOptional(j, "compression", &out->compression));
  return {};
}

}  // namespace

double Strategy::SuccessRate() const {
  int64_t n = Samples();
  if (n == 0) return 0;
  return static_cast<double>(successes) / static_cast<double>(n);
}

void to_json(Json& j, const Constraint& v) {
  j = Json::object();
  j["type"] = v.type;
  j["text"] = v.text;
  PutString(j, "source", v.source);
}

void to_json(Json& j, const Step& v) {
  j = Json::object();
  j["id"] = v.id;
  j["action"] = v.action;
}

void to_json(Json& j, const MemoryNode& v) {
  j = Json::object();
  j["id"] = v.id;
  j["type"] = v.type;
  j["content"] = v.content;
  j["timestamp"] = v.timestamp;
  j["confidence"] = v.confidence;
  j["quality"] = v.quality;
  if (v.constraint) j["constraint"] = *v.constraint;
  PutBool(j, "truth_locked", v.truth_locked);
}

void to_json(Json& j, const DecisionNode& v) {
  j = Json::object();
  j["id"] = v.id;
  j["question"] = v.question;
  j["selected_option"] = v.selected_option;
  PutList(j, "rejected_options", v.rejected_options);
  j["reasoning"] = v.reasoning;
  j["timestamp"] = v.timestamp;
}

void to_json(Json& j, const DecisionBranch& v) {
  j = Json::object();
  j["question"] = v.question;
  j["selected"] = v.selected;
  PutList(j, "rejected", v.rejected);
  PutString(j, "selection_reason", v.selection_reason);
}

void to_json(Json& j, const ExecutionState& v) {
  j = Json::object();
  PutString(j, "goal_state", v.goal_state);
  PutString(j, "current_phase", v.current_phase);
  PutList(j, "known_facts", v.known_facts);
  PutList(j, "active_constraints", v.active_constraints);
  PutList(j, "failed_strategies", v.failed_strategies);
  j["updated_at"] = v.updated_at;
}

void to_json(Json& j, const Strategy& v) {
  j = Json::object();
  j["id"] = v.id;
  PutList(j, "preconditions", v.preconditions);
  PutList(j, "execution_plan", v.execution_plan);
  j["successes"] = v.successes;
  j["failures"] = v.failures;
  j["last_used_at"] = v.last_used_at;
  PutString(j, "description", v.description);
}

void to_json(Json& j, const CompilerMutation& v) {
  j = Json::object();
  j["target"] = v.target;
  j["change"] = v.change;
  j["reason"] = v.reason;
  PutList(j, "evidence_trace_ids", v.evidence_trace_ids);
  PutString(j, "status", v.status);
  PutDouble(j, "baseline_score", v.baseline_score);
  PutList(j, "evaluation_trace_ids", v.evaluation_trace_ids);
  PutDouble(j, "evaluation_score", v.evaluation_score);
  PutString(j, "evaluation_reason", v.evaluation_reason);
  j["applied"] = v.applied;
  j["created_at"] = v.created_at;
  j["updated_at"] = v.updated_at;
}

void to_json(Json& j, const MutationEvaluation& v) {
  j = Json::object();
  j["target"] = v.target;
  j["change"] = v.change;
  j["reason"] = v.reason;
  j["decision"] = v.decision;
  j["score"] = v.score;
  j["baseline"] = v.baseline;
  j["trials"] = v.trials;
}

void to_json(Json& j, const SystemLearning& v) {
  j = Json::object();
  j["trace_id"] = v.trace_id;
  PutList(j, "bad_strategies", v.bad_strategies);
  PutList(j, "good_patterns", v.good_patterns);
  PutList(j, "memory_noise_patterns", v.memory_noise_patterns);
  PutList(j, "causal_findings", v.causal_findings);
  PutList(j, "compiler_improvements", v.compiler_improvements);
  j["created_at"] = v.created_at;
}

void to_json(Json& j, const DriftReport& v) {
  j = Json::object();
  PutString(j, "trace_id", v.trace_id);
  PutList(j, "overused_strategies", v.overused_strategies);
  PutList(j, "stale_memory_nodes", v.stale_memory_nodes);
  PutList(j, "conflicting_facts", v.conflicting_facts);
  j["created_at"] = v.created_at;
}

void to_json(Json& j, const ToolRecord& v) {
  j = Json::object();
  PutString(j, "id", v.id);
  j["name"] = v.name;
  PutString(j, "args", v.args);
  PutString(j, "output", v.output);
  PutString(j, "error", v.error);
  j["read_only"] = v.read_only;
  PutBool(j, "blocked", v.blocked);
  PutInt(j, "duration_ms", v.duration_ms);
  PutBool(j, "truncated", v.truncated);
}

void to_json(Json& j, const CostMetrics& v) {
  j = Json::object();
  PutInt(j, "estimated_input_tokens", v.estimated_input_tokens);
  PutInt(j, "estimated_compiled_tokens", v.estimated_compiled_tokens);
  PutInt(j, "estimated_ir_overhead_tokens", v.estimated_ir_overhead_tokens);
  PutInt(j, "latency_ms", v.latency_ms);
  PutInt(j, "tool_calls", v.tool_calls);
  PutInt(j, "tool_errors", v.tool_errors);
  PutInt(j, "truncated_tool_results", v.truncated_tool_results);
}

void to_json(Json& j, const EquilibriumTrace& v) {
  j = Json::object();
  PutString(j, "state", v.state);
  PutDouble(j, "control_graph_entropy", v.control_graph_entropy);
  PutDouble(j, "system_stability_score", v.system_stability_score);
  PutDouble(j, "convergence_velocity", v.convergence_velocity);
  PutDouble(j, "oscillation_index", v.oscillation_index);
  PutList(j, "actions", v.actions);
}

void to_json(Json& j, const ExecutionTrace& v) {
  j = Json::object();
  j["id"] = v.id;
  j["ir_version"] = v.ir_version;
  j["goal"] = v.goal;
  PutList(j, "steps", v.steps);
  j["outcome"] = v.outcome;
  j["efficiency_score"] = v.efficiency_score;
  j["memory_effectiveness"] = v.memory_effectiveness;
  putTraceCore(j, v);
  j["cost"] = v.cost;
  PutList(j, "mutation_evaluations", v.mutation_evaluations);
  PutString(j, "failure_reason", v.failure_reason);
  PutList(j, "tool_results", v.tool_results);
  j["started_at"] = v.started_at;
  j["completed_at"] = v.completed_at;
}

void to_json(Json& j, const LearningTrace& v) {
  j = Json::object();
  j["id"] = v.id;
  j["ir_version"] = v.ir_version;
  j["outcome"] = v.outcome;
  j["quality_score"] = v.quality_score;
  putTraceCore(j, v);
  PutList(j, "causal_findings", v.causal_findings);
  PutList(j, "compiler_improvements", v.compiler_improvements);
  PutList(j, "mutation_evaluations", v.mutation_evaluations);
  j["cost"] = v.cost;
  j["created_at"] = v.created_at;
}

void to_json(Json& j, const State& v) {
  j = Json::object();
  PutList(j, "nodes", v.nodes);
  PutList(j, "edges", v.edges);
  PutList(j, "decisions", v.decisions);
  j["execution_state"] = v.execution_state;
  PutList(j, "strategies", v.strategies);
  PutList(j, "mutations", v.mutations);
  PutList(j, "learnings", v.learnings);
  PutList(j, "drift_reports", v.drift_reports);
  PutList(j, "compression_reports", v.compression_reports);
  PutCounts(j, "noisy_refs", v.noisy_refs);
  j["updated_at"] = v.updated_at;
}

Error FromJson(const Json& j, Constraint* out) {
  TRY(detail::ExpectObject(j, "Constraint"));
  TRY(GetString(j, "type", &out->type));
  TRY(GetString(j, "text", &out->text));
  TRY(GetString(j, "source", &out->source));
  return {};
}

Error FromJson(const Json& j, Step* out) {
  TRY(detail::ExpectObject(j, "Step"));
  TRY(GetString(j, "id", &out->id));
  TRY(GetString(j, "action", &out->action));
  return {};
}

Error FromJson(const Json& j, MemoryNode* out) {
  TRY(detail::ExpectObject(j, "MemoryNode"));
  TRY(GetString(j, "id", &out->id));
  TRY(GetString(j, "type", &out->type));
  TRY(GetString(j, "content", &out->content));
  TRY(GetTime(j, "timestamp", &out->timestamp));
  TRY(GetDouble(j, "confidence", &out->confidence));
  TRY(GetString(j, "quality", &out->quality));
  TRY(GetOptional(j, "constraint", &out->constraint));
  TRY(GetBool(j, "truth_locked", &out->truth_locked));
  return {};
}

Error FromJson(const Json& j, DecisionNode* out) {
  TRY(detail::ExpectObject(j, "DecisionNode"));
  TRY(GetString(j, "id", &out->id));
  TRY(GetString(j, "question", &out->question));
  TRY(GetString(j, "selected_option", &out->selected_option));
  TRY(GetStrings(j, "rejected_options", &out->rejected_options));
  TRY(GetString(j, "reasoning", &out->reasoning));
  TRY(GetTime(j, "timestamp", &out->timestamp));
  return {};
}

Error FromJson(const Json& j, DecisionBranch* out) {
  TRY(detail::ExpectObject(j, "DecisionBranch"));
  TRY(GetString(j, "question", &out->question));
  TRY(GetString(j, "selected", &out->selected));
  TRY(GetStrings(j, "rejected", &out->rejected));
  TRY(GetString(j, "selection_reason", &out->selection_reason));
  return {};
}

Error FromJson(const Json& j, ExecutionState* out) {
  TRY(detail::ExpectObject(j, "ExecutionState"));
  TRY(GetString(j, "goal_state", &out->goal_state));
  TRY(GetString(j, "current_phase", &out->current_phase));
  TRY(GetStrings(j, "known_facts", &out->known_facts));
  TRY(GetRecords(j, "active_constraints", &out->active_constraints));
  TRY(GetStrings(j, "failed_strategies", &out->failed_strategies));
  TRY(GetTime(j, "updated_at", &out->updated_at));
  return {};
}

Error FromJson(const Json& j, Strategy* out) {
  TRY(detail::ExpectObject(j, "Strategy"));
  TRY(GetString(j, "id", &out->id));
  TRY(GetStrings(j, "preconditions", &out->preconditions));
  TRY(GetRecords(j, "execution_plan", &out->execution_plan));
  TRY(GetInt(j, "successes", &out->successes));
  TRY(GetInt(j, "failures", &out->failures));
  TRY(GetTime(j, "last_used_at", &out->last_used_at));
  TRY(GetString(j, "description", &out->description));
  return {};
}

Error FromJson(const Json& j, CompilerMutation* out) {
  TRY(detail::ExpectObject(j, "CompilerMutation"));
  TRY(GetString(j, "target", &out->target));
  TRY(GetString(j, "change", &out->change));
  TRY(GetString(j, "reason", &out->reason));
  TRY(GetStrings(j, "evidence_trace_ids", &out->evidence_trace_ids));
  TRY(GetString(j, "status", &out->status));
  TRY(GetDouble(j, "baseline_score", &out->baseline_score));
  TRY(GetStrings(j, "evaluation_trace_ids", &out->evaluation_trace_ids));
  TRY(GetDouble(j, "evaluation_score", &out->evaluation_score));
  TRY(GetString(j, "evaluation_reason", &out->evaluation_reason));
  TRY(GetBool(j, "applied", &out->applied));
  TRY(GetTime(j, "created_at", &out->created_at));
  TRY(GetTime(j, "updated_at", &out->updated_at));
  return {};
}

Error FromJson(const Json& j, MutationEvaluation* out) {
  TRY(detail::ExpectObject(j, "MutationEvaluation"));
  TRY(GetString(j, "target", &out->target));
  TRY(GetString(j, "change", &out->change));
  TRY(GetString(j, "reason", &out->reason));
  TRY(GetString(j, "decision", &out->decision));
  TRY(GetDouble(j, "score", &out->score));
  TRY(GetDouble(j, "baseline", &out->baseline));
  TRY(GetInt(j, "trials", &out->trials));
  return {};
}

Error FromJson(const Json& j, SystemLearning* out) {
  TRY(detail::ExpectObject(j, "SystemLearning"));
  TRY(GetString(j, "trace_id", &out->trace_id));
  TRY(GetStrings(j, "bad_strategies", &out->bad_strategies));
  TRY(GetStrings(j, "good_patterns", &out->good_patterns));
  TRY(GetStrings(j, "memory_noise_patterns", &out->memory_noise_patterns));
  TRY(GetStrings(j, "causal_findings", &out->causal_findings));
  TRY(GetStrings(j, "compiler_improvements", &out->compiler_improvements));
  TRY(GetTime(j, "created_at", &out->created_at));
  return {};
}

Error FromJson(const Json& j, DriftReport* out) {
  TRY(detail::ExpectObject(j, "DriftReport"));
  TRY(GetString(j, "trace_id", &out->trace_id));
  TRY(GetStrings(j, "overused_strategies", &out->overused_strategies));
  TRY(GetStrings(j, "stale_memory_nodes", &out->stale_memory_nodes));
  TRY(GetStrings(j, "conflicting_facts", &out->conflicting_facts));
  TRY(GetTime(j, "created_at", &out->created_at));
  return {};
}

Error FromJson(const Json& j, ToolRecord* out) {
  TRY(detail::ExpectObject(j, "ToolRecord"));
  TRY(GetString(j, "id", &out->id));
  TRY(GetString(j, "name", &out->name));
  TRY(GetString(j, "args", &out->args));
  TRY(GetString(j, "output", &out->output));
  TRY(GetString(j, "error", &out->error));
  TRY(GetBool(j, "read_only", &out->read_only));
  TRY(GetBool(j, "blocked", &out->blocked));
  TRY(GetInt(j, "duration_ms", &out->duration_ms));
  TRY(GetBool(j, "truncated", &out->truncated));
  return {};
}

Error FromJson(const Json& j, CostMetrics* out) {
  TRY(detail::ExpectObject(j, "CostMetrics"));
  TRY(GetInt(j, "estimated_input_tokens", &out->estimated_input_tokens));
  TRY(GetInt(j, "estimated_compiled_tokens", &out->estimated_compiled_tokens));
  TRY(GetInt(j, "estimated_ir_overhead_tokens", &out->estimated_ir_overhead_tokens));
  TRY(GetInt(j, "latency_ms", &out->latency_ms));
  TRY(GetInt(j, "tool_calls", &out->tool_calls));
  TRY(GetInt(j, "tool_errors", &out->tool_errors));
  TRY(GetInt(j, "truncated_tool_results", &out->truncated_tool_results));
  return {};
}

Error FromJson(const Json& j, EquilibriumTrace* out) {
  TRY(detail::ExpectObject(j, "EquilibriumTrace"));
  TRY(GetString(j, "state", &out->state));
  TRY(GetDouble(j, "control_graph_entropy", &out->control_graph_entropy));
  TRY(GetDouble(j, "system_stability_score", &out->system_stability_score));
  TRY(GetDouble(j, "convergence_velocity", &out->convergence_velocity));
  TRY(GetDouble(j, "oscillation_index", &out->oscillation_index));
  TRY(GetStrings(j, "actions", &out->actions));
  return {};
}

Error FromJson(const Json& j, ExecutionTrace* out) {
  TRY(detail::ExpectObject(j, "ExecutionTrace"));
  TRY(GetString(j, "id", &out->id));
  TRY(GetString(j, "ir_version", &out->ir_version));
  TRY(GetString(j, "goal", &out->goal));
  TRY(GetRecords(j, "steps", &out->steps));
  TRY(GetString(j, "outcome", &out->outcome));
  TRY(GetDouble(j, "efficiency_score", &out->efficiency_score));
  TRY(GetDouble(j, "memory_effectiveness", &out->memory_effectiveness));
  TRY(getTraceCore(j, out));
  TRY(GetRecord(j, "cost", &out->cost));
  TRY(GetRecords(j, "mutation_evaluations", &out->mutation_evaluations));
  TRY(GetString(j, "failure_reason", &out->failure_reason));
  TRY(GetRecords(j, "tool_results", &out->tool_results));
  TRY(GetTime(j, "started_at", &out->started_at));
  TRY(GetTime(j, "completed_at", &out->completed_at));
  return {};
}

Error FromJson(const Json& j, LearningTrace* out) {
  TRY(detail::ExpectObject(j, "LearningTrace"));
  TRY(GetString(j, "id", &out->id));
  TRY(GetString(j, "ir_version", &out->ir_version));
  TRY(GetString(j, "outcome", &out->outcome));
  TRY(GetDouble(j, "quality_score", &out->quality_score));
  TRY(getTraceCore(j, out));
  TRY(GetStrings(j, "causal_findings", &out->causal_findings));
  TRY(GetStrings(j, "compiler_improvements", &out->compiler_improvements));
  TRY(GetRecords(j, "mutation_evaluations", &out->mutation_evaluations));
  TRY(GetRecord(j, "cost", &out->cost));
  TRY(GetTime(j, "created_at", &out->created_at));
  return {};
}

Error FromJson(const Json& j, State* out) {
  // A document that is null reads as an empty state, as Go's decoder leaves the
  // value untouched for it.
  if (j.is_null()) return {};
  TRY(detail::ExpectObject(j, "state"));
  TRY(GetRecords(j, "nodes", &out->nodes));
  TRY(GetRecords(j, "edges", &out->edges));
  TRY(GetRecords(j, "decisions", &out->decisions));
  TRY(GetRecord(j, "execution_state", &out->execution_state));
  TRY(GetRecords(j, "strategies", &out->strategies));
  TRY(GetRecords(j, "mutations", &out->mutations));
  TRY(GetRecords(j, "learnings", &out->learnings));
  TRY(GetRecords(j, "drift_reports", &out->drift_reports));
  TRY(GetRecords(j, "compression_reports", &out->compression_reports));
  TRY(GetCounts(j, "noisy_refs", &out->noisy_refs));
  TRY(GetTime(j, "updated_at", &out->updated_at));
  return {};
}

}  // namespace kestrune::memorycompiler
