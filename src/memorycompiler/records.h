// The records the memory compiler persists in its directory ("state.json" and the
// three trace logs), with their JSON forms: keys in the order of the file format,
// empty values left out where the format leaves them out, times in RFC 3339 with
// nanoseconds. Reading follows Go's rules: keys match case-insensitively, unknown
// keys are ignored, absent or null keys leave a field empty, a value of the wrong
// type is an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "memorycompiler/compression_records.h"

namespace kestrune::memorycompiler {

// A typed piece of text with an optional origin, used on memory nodes, in the execution state and
// in the planner's output.
struct Constraint {
  std::string type;
  std::string text;
  // causalEdgesForIR uses this as the start of a "constrained" edge; when it is empty, no edge is
  // made.
  std::string source;

  // The defaulted comparisons in these records go member by member, so two records that differ
  // only in a timestamp or a score are unequal.
  bool operator==(const Constraint&) const = default;
};

// Serves both as part of a strategy's stored plan and, copied from the planner's output, as the
// steps of an execution trace.
struct Step {
  std::string id;
  std::string action;

  bool operator==(const Step&) const = default;
};

struct MemoryNode {
  std::string id;
  // A plain string that nothing here validates. turnMetricsForIR counts tool results by exact
  // match, so another spelling is not counted.
  std::string type;  // "state", "decision", "tool_result" or "fact"
  std::string content;
  Time timestamp;
  double confidence = 0;
  std::string quality;  // "HIGH_SIGNAL", "MEDIUM_SIGNAL", "NOISE" or "CORRUPTED"
  // No value means the node carries no constraint, which the JSON form shows by leaving out the
  // key.
  std::optional<Constraint> constraint;
  bool truth_locked = false;

  bool operator==(const MemoryNode&) const = default;
};

// These spellings are the values of MemoryNode::quality and thus part of the stored format;
// changing one stops it from matching nodes already saved.
inline constexpr std::string_view kQualityHighSignal = "HIGH_SIGNAL";
inline constexpr std::string_view kQualityMediumSignal = "MEDIUM_SIGNAL";
inline constexpr std::string_view kQualityNoise = "NOISE";
inline constexpr std::string_view kQualityCorrupted = "CORRUPTED";

// The form of a decision kept in State::decisions, with its own id and time. DecisionBranch is the
// lighter form embedded in traces.
struct DecisionNode {
  std::string id;
  std::string question;
  std::string selected_option;
  std::vector<std::string> rejected_options;
  std::string reasoning;
  Time timestamp;

  bool operator==(const DecisionNode&) const = default;
};

// decisionBranches fills this for the choice of strategy, at most one per turn.
struct DecisionBranch {
  std::string question;
  std::string selected;
  // Holds the ids of the strategies passed over; their reasons and scores are not carried along.
  std::vector<std::string> rejected;
  std::string selection_reason;

  bool operator==(const DecisionBranch&) const = default;
};

// State holds this by value, so there is exactly one per state and a fresh state has a blank one.
struct ExecutionState {
  std::string goal_state;
  std::string current_phase;
  std::vector<std::string> known_facts;
  std::vector<Constraint> active_constraints;
  std::vector<std::string> failed_strategies;
  Time updated_at;

  bool operator==(const ExecutionState&) const = default;
};

struct Strategy {
  std::string id;
  // Ranking trims and lowercases each entry before matching and skips blank ones. A duplicate that
  // matches counts twice.
  std::vector<std::string> preconditions;
  std::vector<Step> execution_plan;
  // Both counts feed the exploration hash as well as the score, so recording an outcome can change
  // which strategy is picked for the same goal.
  int64_t successes = 0;
  int64_t failures = 0;
  Time last_used_at;
  std::string description;

  // Ranking reads 0 as untried and gives it the neutral prior and the largest novelty bonus. The
  // count is derived, so it cannot drift from the two fields.
  int64_t Samples() const { return successes + failures; }
  // successes / samples; 0 without samples.
  double SuccessRate() const;

  bool operator==(const Strategy&) const = default;
};

struct CompilerMutation {
  std::string target;
  std::string change;
  std::string reason;
  std::vector<std::string> evidence_trace_ids;
  std::string status;  // "testing", "accepted" or "rejected"; empty counts as "testing"
  double baseline_score = 0;
  // Kept apart from evidence_trace_ids, so the traces behind the proposal and those behind its
  // evaluation can be told apart.
  std::vector<std::string> evaluation_trace_ids;
  double evaluation_score = 0;
  std::string evaluation_reason;
  // Stored separately from status; nothing in the record ties the two together.
  bool applied = false;
  Time created_at;
  Time updated_at;

  bool operator==(const CompilerMutation&) const = default;
};

// Embedded in both kinds of trace. It repeats target, change and reason instead of pointing to a
// CompilerMutation, so it stays readable if that mutation changes later.
struct MutationEvaluation {
  std::string target;
  std::string change;
  std::string reason;
  std::string decision;
  double score = 0;
  double baseline = 0;
  int64_t trials = 0;

  bool operator==(const MutationEvaluation&) const = default;
};

// Stored in the state, while LearningTrace carries findings and improvements in lists of the same
// names.
struct SystemLearning {
  std::string trace_id;
  std::vector<std::string> bad_strategies;
  std::vector<std::string> good_patterns;
  std::vector<std::string> memory_noise_patterns;
  std::vector<std::string> causal_findings;
  std::vector<std::string> compiler_improvements;
  Time created_at;

  bool operator==(const SystemLearning&) const = default;
};

// Refers to strategies and nodes by string only, so an entry may outlive what it names.
struct DriftReport {
  std::string trace_id;
  std::vector<std::string> overused_strategies;
  std::vector<std::string> stale_memory_nodes;
  std::vector<std::string> conflicting_facts;
  Time created_at;

  bool operator==(const DriftReport&) const = default;
};

// One tool call as the agent reports it to the compiler.
struct ToolRecord {
  std::string id;
  std::string name;
  std::string args;
  std::string output;
  std::string error;  // empty when the call succeeded
  bool read_only = false;
  bool blocked = false;
  int64_t duration_ms = 0;
  bool truncated = false;

  bool operator==(const ToolRecord&) const = default;
};

struct CostMetrics {
  // StartTurn sets this for every turn, whether or not a contract is injected.
  int64_t estimated_input_tokens = 0;
  int64_t estimated_compiled_tokens = 0;
  // The excess of compiled over input tokens, never below 0. StartTurn sets it with the compiled
  // count only when it returns a contract, and SuppressInjection puts both back to 0.
  int64_t estimated_ir_overhead_tokens = 0;
  int64_t latency_ms = 0;
  // Turn::RecordToolResults appends records without touching this or the two counts below.
  int64_t tool_calls = 0;
  int64_t tool_errors = 0;
  int64_t truncated_tool_results = 0;

  bool operator==(const CostMetrics&) const = default;
};

struct EquilibriumTrace {
  std::string state;
  double control_graph_entropy = 0;
  double system_stability_score = 0;
  double convergence_velocity = 0;
  double oscillation_index = 0;
  std::vector<std::string> actions;

  bool operator==(const EquilibriumTrace&) const = default;
};

// Filled in stages: StartTurn writes the plan, the policy values and the start time, and
// RecordToolResults appends the calls. StartTurn leaves outcome, scores and completion time at
// their defaults.
struct ExecutionTrace {
  std::string id;
  std::string ir_version;
  std::string goal;
  std::vector<Step> steps;
  std::string outcome;
  double efficiency_score = 0;
  double memory_effectiveness = 0;
  // StartTurn stores exactly one entry, an empty string if nothing was selected; SuppressInjection
  // empties the list.
  std::vector<std::string> strategy_used;
  std::vector<std::string> memory_used;
  std::vector<DecisionBranch> decision_branches;
  std::vector<CausalEdge> causal_edges;
  std::vector<std::string> semantic_drift;
  std::vector<std::string> semantic_drift_hard;
  std::vector<std::string> semantic_drift_soft;
  std::vector<std::string> semantic_shift;
  std::string control_mode;
  double control_gain = 0;
  std::vector<std::string> control_signals;
  std::optional<EquilibriumTrace> equilibrium_trace;
  std::optional<CompressionReport> compression;
  CostMetrics cost;
  std::vector<MutationEvaluation> mutation_evaluations;
  std::string failure_reason;
  std::vector<ToolRecord> tool_results;
  Time started_at;
  Time completed_at;

  bool operator==(const ExecutionTrace&) const = default;
};

// The members from strategy_used to compression must match ExecutionTrace in name, since
// traceCoreFields is instantiated for both types. The goal, the steps and the tool results are not
// carried here.
struct LearningTrace {
  std::string id;
  std::string ir_version;
  std::string outcome;
  double quality_score = 0;
  std::vector<std::string> strategy_used;
  std::vector<std::string> memory_used;
  std::vector<DecisionBranch> decision_branches;
  std::vector<CausalEdge> causal_edges;
  std::vector<std::string> semantic_drift;
  std::vector<std::string> semantic_drift_hard;
  std::vector<std::string> semantic_drift_soft;
  std::vector<std::string> semantic_shift;
  std::string control_mode;
  double control_gain = 0;
  std::vector<std::string> control_signals;
  std::optional<EquilibriumTrace> equilibrium_trace;
  std::optional<CompressionReport> compression;
  std::vector<std::string> causal_findings;
  std::vector<std::string> compiler_improvements;
  std::vector<MutationEvaluation> mutation_evaluations;
  CostMetrics cost;
  Time created_at;

  bool operator==(const LearningTrace&) const = default;
};

// Everything the compiler has learned about one workspace: the whole of "state.json".
struct State {
  std::vector<MemoryNode> nodes;
  std::vector<MemoryEdge> edges;
  std::vector<DecisionNode> decisions;
  ExecutionState execution_state;
  // Order matters: bestStrategyID gives a tie to the strategy stored first.
  std::vector<Strategy> strategies;
  std::vector<CompilerMutation> mutations;
  std::vector<SystemLearning> learnings;
  std::vector<DriftReport> drift_reports;
  std::vector<CompressionReport> compression_reports;
  // std::map iterates in key order, so insertion order leaves no mark on a walk through it.
  std::map<std::string, int64_t> noisy_refs;
  Time updated_at;

  bool operator==(const State&) const = default;
};

// These overloads sit in the namespace of the records so that argument-dependent lookup finds
// them, including for records nested in others.
void to_json(Json& j, const Constraint& v);
void to_json(Json& j, const Step& v);
void to_json(Json& j, const MemoryNode& v);
void to_json(Json& j, const DecisionNode& v);
void to_json(Json& j, const DecisionBranch& v);
void to_json(Json& j, const ExecutionState& v);
void to_json(Json& j, const Strategy& v);
void to_json(Json& j, const CompilerMutation& v);
void to_json(Json& j, const MutationEvaluation& v);
void to_json(Json& j, const SystemLearning& v);
void to_json(Json& j, const DriftReport& v);
void to_json(Json& j, const ToolRecord& v);
void to_json(Json& j, const CostMetrics& v);
void to_json(Json& j, const EquilibriumTrace& v);
void to_json(Json& j, const ExecutionTrace& v);
void to_json(Json& j, const LearningTrace& v);
void to_json(Json& j, const State& v);

// A value of the wrong type is reported through the returned Error, so check it before using *out.
Error FromJson(const Json& j, Constraint* out);
Error FromJson(const Json& j, Step* out);
Error FromJson(const Json& j, MemoryNode* out);
Error FromJson(const Json& j, DecisionNode* out);
Error FromJson(const Json& j, DecisionBranch* out);
Error FromJson(const Json& j, ExecutionState* out);
Error FromJson(const Json& j, Strategy* out);
Error FromJson(const Json& j, CompilerMutation* out);
Error FromJson(const Json& j, MutationEvaluation* out);
Error FromJson(const Json& j, SystemLearning* out);
Error FromJson(const Json& j, DriftReport* out);
Error FromJson(const Json& j, ToolRecord* out);
Error FromJson(const Json& j, CostMetrics* out);
Error FromJson(const Json& j, EquilibriumTrace* out);
Error FromJson(const Json& j, ExecutionTrace* out);
Error FromJson(const Json& j, LearningTrace* out);
Error FromJson(const Json& j, State* out);

}  // namespace kestrune::memorycompiler
