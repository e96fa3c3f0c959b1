// The compression report that every finished turn leaves in its trace and in the
// compiler state: a read-only record of the turn's causal graph, execution, control
// graph, memory graph, their alignment, the signal dynamics, the lagged observer loop
// and the layer-collapse analysis. Nothing that plans a turn reads it; the observer
// loop of later reports does. Keys are left out when empty except the booleans the
// format always writes and nested records held by value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "memorycompiler/json_fields.h"

namespace kestrune::memorycompiler {

using Counts = std::map<std::string, int64_t>;

// Counts and sample edges of the causal graph. crossGraphAlignment takes this record together with
// the memory section, so both have to be filled before the alignment is computed.
struct CausalGraphCompression {
  // The initializers matter here and in the records below: a zero is left out of the JSON, so a
  // fresh record must already hold 0 for a field whose key is absent.
  int64_t total_edges = 0;
  int64_t retained_edges = 0;
  int64_t dropped_edges = 0;
  Counts relation_counts;
  std::vector<CausalEdge> anchor_edges;
  std::vector<CausalEdge> long_tail_edges;
  std::vector<std::string> long_tail_signals;

  // Compares member by member, which needs an operator== on CausalEdge as well. The edge lists
  // must match in order, while relation_counts is a sorted map and does not depend on insertion
  // order.
  bool operator==(const CausalGraphCompression&) const = default;
};

// Built by compressExecutionTrace from one trace and the system learning. It holds counts and
// short texts in its own strings, so it does not refer back to the trace.
struct ExecutionCompression {
  std::string outcome;
  std::string strategy;
  int64_t step_count = 0;
  int64_t tool_calls = 0;
  int64_t tool_errors = 0;
  std::vector<std::string> key_findings;
  std::string cost_band;
  std::string latency_band;

  bool operator==(const ExecutionCompression&) const = default;
};

// Built by compressControlGraph from the control policy alone, with no turn or clock as input.
struct ControlGraphCompression {
  std::string mode;
  std::string controller;
  int64_t reports_folded = 0;
  std::string stability_band;
  std::string oscillation_band;
  std::string equilibrium_state;
  std::vector<std::string> top_signals;
  std::vector<std::string> equilibrium_actions;

  bool operator==(const ControlGraphCompression&) const = default;
};

// Built by compressMemoryGraph, which is given the current time along with the state. The same
// state can therefore yield a different record at another time.
struct MemoryGraphCompression {
  int64_t nodes_folded = 0;
  int64_t edges_folded = 0;
  Counts quality_counts;
  Counts relation_counts;
  std::vector<std::string> anchor_nodes;
  int64_t conflict_count = 0;
  int64_t noise_count = 0;
  std::vector<std::string> truth_lock_decay;

  bool operator==(const MemoryGraphCompression&) const = default;
};

// Derived from the causal and memory sections rather than from the graphs themselves, so it can
// reflect only what those two records kept.
struct CrossGraphAlignment {
  std::string status;
  std::string abstraction_level;
  std::vector<std::string> shared_relations;
  std::vector<std::string> missing_from_memory;
  std::vector<std::string> missing_from_causal;
  double raw_coupling_strength = 0;
  double coupling_strength = 0;
  std::string independence_status;
  bool coupling_capped = false;

  // The two strengths are compared exactly, with no tolerance: 0.1 + 0.2 and 0.3 would differ. A
  // NaN makes the record unequal even to itself.
  bool operator==(const CrossGraphAlignment&) const = default;
};

struct CompressionBiasReport {
  int64_t anchor_budget = 0;
  int64_t long_tail_retained = 0;
  std::vector<std::string> long_tail_relations;
  // A number, unlike the list truth_lock_decay in MemoryGraphCompression.
  int64_t truth_locks_decayed = 0;
  std::string alignment_status;

  bool operator==(const CompressionBiasReport&) const = default;
};

// Like every record here it starts at zero, false and empty, so a default record is
// indistinguishable from one whose measures all came out as zero.
struct CausalSignalDynamics {
  double hierarchy_gradient = 0;
  double signal_entropy = 0;
  std::string entropy_band;
  std::string amplitude_band;
  std::vector<std::string> amplified_signals;
  std::vector<std::string> entropy_spikes;
  double coupling_strength = 0;
  std::string independence;
  bool over_regularized = false;

  bool operator==(const CausalSignalDynamics&) const = default;
};

// Held by value in ObserverLoopReport, while TemporalSyncReport has a plain number under the same
// name, lag_window. The two are separate fields, and a builder must set both.
struct AdaptiveLagWindow {
  int64_t size = 0;
  std::string basis;
  std::string stability_band;
  std::string oscillation_band;

  bool operator==(const AdaptiveLagWindow&) const = default;
};

struct ShadowObserverReport {
  std::string mode;
  bool current_trace_observed = false;
  bool affects_execution = false;  // always written
  double predicted_oscillation_index = 0;
  int64_t prediction_horizon = 0;
  std::string warning_level;
  std::vector<std::string> observation_only_signals;
  bool feedback_signals_suppressed = false;
  // Starts false, like affects_execution. A default record thus says neither that execution is
  // affected nor that influence is suppressed; the builder has to set this one to true for the
  // report to claim it.
  bool execution_influence_suppressed = false;  // always written

  bool operator==(const ShadowObserverReport&) const = default;
};

struct TemporalSyncReport {
  std::string clock;
  int64_t lag_window = 0;
  int64_t damping_window = 0;
  int64_t normalized_window = 0;
  double desync_index = 0;
  std::string status;

  bool operator==(const TemporalSyncReport&) const = default;
};

struct PredictiveSignalBacklog {
  std::string mode;
  int64_t max_signals = 0;
  std::vector<std::string> pending_signals;
  std::vector<std::string> stale_signals;
  // Stored next to pending_signals and not tied to its size. Changing the list does not update the
  // count, and the same holds for stale_count and stale_signals.
  int64_t pending_count = 0;
  int64_t stale_count = 0;

  bool operator==(const PredictiveSignalBacklog&) const = default;
};

struct PredictionActionBridge {
  std::string mode;
  bool advisory_eligible = false;
  std::vector<std::string> advisory_signals;
  int64_t max_advisories = 0;
  // Starts false, so a builder that forgets this field states in the JSON that no promotion is
  // required, instead of leaving the question open.
  bool requires_explicit_promotion = false;  // always written
  bool affects_execution = false;            // always written
  bool feedback_bypass_blocked = false;      // always written
  bool backlog_resolved = false;

  bool operator==(const PredictionActionBridge&) const = default;
};

// The three booleans report protections and start as false: they must be set explicitly, or the
// written record says that none applied.
struct PredictionBiasGuard {
  std::string mode;
  std::vector<std::string> counterfactual_checks;
  std::string drift_risk;
  bool planning_drift_blocked = false;        // always written
  bool exploration_preserved = false;         // always written
  bool advisory_neutrality_enforced = false;  // always written

  bool operator==(const PredictionBiasGuard&) const = default;
};

struct TemporalVarianceReport {
  std::string mode;
  std::string logical_clock;
  std::string physical_clock;
  // Whole milliseconds in an integer, so 0.4 ms cannot be kept and a 0 is dropped from the JSON.
  int64_t physical_latency_ms = 0;
  double jitter_index = 0;
  std::string variance_band;
  std::string normalization;
  bool variance_visible = false;  // always written

  bool operator==(const TemporalVarianceReport&) const = default;
};

struct LongTailSafetyReport {
  std::string mode;
  int64_t retention_floor = 0;
  std::vector<std::string> retained_signals;
  std::vector<std::string> decayed_signals;
  std::vector<std::string> protected_signals;
  int64_t rare_signal_count = 0;
  bool long_tail_preserved = false;  // always written

  bool operator==(const LongTailSafetyReport&) const = default;
};

struct GlobalDampingEnvelope {
  std::string state;
  // Starts at 0, not 1, so an envelope that was never filled does not read as a neutral
  // multiplier.
  double factor = 0;
  double oscillation_index = 0;
  std::vector<std::string> suppressed_signals;

  bool operator==(const GlobalDampingEnvelope&) const = default;
};

// Owns its nine nested records by value, so copying the report copies them all and none can be
// null. The record types must be defined above this one, since a member held by value needs a
// complete type.
struct ObserverLoopReport {
  std::string timeline;
  bool read_only_projection = false;
  bool current_trace_excluded = false;
  int64_t lagged_samples = 0;
  AdaptiveLagWindow lag_window;
  ShadowObserverReport shadow_observer;
  TemporalSyncReport temporal_sync;
  PredictiveSignalBacklog signal_backlog;
  PredictionActionBridge advisory_bridge;
  PredictionBiasGuard prediction_bias;
  TemporalVarianceReport temporal_variance;
  LongTailSafetyReport long_tail_safety;
  bool feedback_eligible = false;
  std::vector<std::string> feedback_signals;
  GlobalDampingEnvelope damping;

  bool operator==(const ObserverLoopReport&) const = default;
};

// Strings and lists for people or tools to read, plus two booleans that are written even when
// false.
struct LayerCollapseReport {
  std::string mode;
  int64_t layer_count = 0;
  std::vector<std::string> active_layers;
  std::string semantic_saturation_band;
  std::vector<std::string> overlap_signals;
  std::string over_constraint_risk;
  std::string temporal_complexity;
  std::vector<std::string> suggested_abstractions;
  bool runtime_influence = false;  // always written
  bool cache_safe = false;         // always written

  bool operator==(const LayerCollapseReport&) const = default;
};

// The root that owns every section by value. A new section needs its struct above this one, a
// member here, a table in the .cpp file and both conversions declared below.
struct CompressionReport {
  std::string trace_id;
  std::string version;
  CausalGraphCompression causal_graph;
  ExecutionCompression execution_trace;
  ControlGraphCompression control_graph;
  MemoryGraphCompression memory_graph;
  CrossGraphAlignment alignment;
  CompressionBiasReport bias_correction;
  CausalSignalDynamics dynamics;
  ObserverLoopReport observer_loop;
  LayerCollapseReport layer_collapse;
  double compression_ratio = 0;
  Time created_at;

  // Reaches through every section and includes created_at, so two reports with the same content
  // but different creation times are not equal.
  bool operator==(const CompressionReport&) const = default;
};

// One overload for each record, kept in the records' own namespace so that argument-dependent
// lookup finds it when a record is nested in another.
void to_json(Json& j, const CausalGraphCompression& v);
void to_json(Json& j, const ExecutionCompression& v);
void to_json(Json& j, const ControlGraphCompression& v);
void to_json(Json& j, const MemoryGraphCompression& v);
void to_json(Json& j, const CrossGraphAlignment& v);
void to_json(Json& j, const CompressionBiasReport& v);
void to_json(Json& j, const CausalSignalDynamics& v);
void to_json(Json& j, const AdaptiveLagWindow& v);
void to_json(Json& j, const ShadowObserverReport& v);
void to_json(Json& j, const TemporalSyncReport& v);
void to_json(Json& j, const PredictiveSignalBacklog& v);
void to_json(Json& j, const PredictionActionBridge& v);
void to_json(Json& j, const PredictionBiasGuard& v);
void to_json(Json& j, const TemporalVarianceReport& v);
void to_json(Json& j, const LongTailSafetyReport& v);
void to_json(Json& j, const GlobalDampingEnvelope& v);
void to_json(Json& j, const ObserverLoopReport& v);
void to_json(Json& j, const LayerCollapseReport& v);
void to_json(Json& j, const CompressionReport& v);

// Reading can fail and reports that through the returned Error, so callers must check it before
// they use the record behind out.
Error FromJson(const Json& j, CausalGraphCompression* out);
Error FromJson(const Json& j, ExecutionCompression* out);
Error FromJson(const Json& j, ControlGraphCompression* out);
Error FromJson(const Json& j, MemoryGraphCompression* out);
Error FromJson(const Json& j, CrossGraphAlignment* out);
Error FromJson(const Json& j, CompressionBiasReport* out);
Error FromJson(const Json& j, CausalSignalDynamics* out);
Error FromJson(const Json& j, AdaptiveLagWindow* out);
Error FromJson(const Json& j, ShadowObserverReport* out);
Error FromJson(const Json& j, TemporalSyncReport* out);
Error FromJson(const Json& j, PredictiveSignalBacklog* out);
Error FromJson(const Json& j, PredictionActionBridge* out);
Error FromJson(const Json& j, PredictionBiasGuard* out);
Error FromJson(const Json& j, TemporalVarianceReport* out);
Error FromJson(const Json& j, LongTailSafetyReport* out);
Error FromJson(const Json& j, GlobalDampingEnvelope* out);
Error FromJson(const Json& j, ObserverLoopReport* out);
Error FromJson(const Json& j, LayerCollapseReport* out);
Error FromJson(const Json& j, CompressionReport* out);

}  // namespace kestrune::memorycompiler
