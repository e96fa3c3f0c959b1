#include "memorycompiler/compression_records.h"

namespace kestrune::memorycompiler {

using detail::GetCounts;
using detail::GetRecord;
using detail::GetRecords;
using detail::PutBool;
using detail::PutCounts;
using detail::PutDouble;
using detail::PutInt;
using detail::PutList;
using detail::PutString;

void to_json(Json& j, const CausalGraphCompression& v) {
  j = Json::object();
  PutInt(j, "total_edges", v.total_edges);
  PutInt(j, "retained_edges", v.retained_edges);
  PutInt(j, "dropped_edges", v.dropped_edges);
  PutCounts(j, "relation_counts", v.relation_counts);
  PutList(j, "anchor_edges", v.anchor_edges);
  PutList(j, "long_tail_edges", v.long_tail_edges);
  PutList(j, "long_tail_signals", v.long_tail_signals);
}

void to_json(Json& j, const ExecutionCompression& v) {
  j = Json::object();
  PutString(j, "outcome", v.outcome);
  PutString(j, "strategy", v.strategy);
  PutInt(j, "step_count", v.step_count);
  PutInt(j, "tool_calls", v.tool_calls);
  PutInt(j, "tool_errors", v.tool_errors);
  PutList(j, "key_findings", v.key_findings);
  PutString(j, "cost_band", v.cost_band);
  PutString(j, "latency_band", v.latency_band);
}

void to_json(Json& j, const ControlGraphCompression& v) {
  j = Json::object();
  PutString(j, "mode", v.mode);
  PutString(j, "controller", v.controller);
  PutInt(j, "reports_folded", v.reports_folded);
  PutString(j, "stability_band", v.stability_band);
  PutString(j, "oscillation_band", v.oscillation_band);
  PutString(j, "equilibrium_state", v.equilibrium_state);
  PutList(j, "top_signals", v.top_signals);
  PutList(j, "equilibrium_actions", v.equilibrium_actions);
}

void to_json(Json& j, const MemoryGraphCompression& v) {
  j = Json::object();
  PutInt(j, "nodes_folded", v.nodes_folded);
  PutInt(j, "edges_folded", v.edges_folded);
  PutCounts(j, "quality_counts", v.quality_counts);
  PutCounts(j, "relation_counts", v.relation_counts);
  PutList(j, "anchor_nodes", v.anchor_nodes);
  PutInt(j, "conflict_count", v.conflict_count);
  PutInt(j, "noise_count", v.noise_count);
  PutList(j, "truth_lock_decay", v.truth_lock_decay);
}

void to_json(Json& j, const CrossGraphAlignment& v) {
  j = Json::object();
  PutString(j, "status", v.status);
  PutString(j, "abstraction_level", v.abstraction_level);
  PutList(j, "shared_relations", v.shared_relations);
  PutList(j, "missing_from_memory", v.missing_from_memory);
  PutList(j, "missing_from_causal", v.missing_from_causal);
  PutDouble(j, "raw_coupling_strength", v.raw_coupling_strength);
  PutDouble(j, "coupling_strength", v.coupling_strength);
  PutString(j, "independence_status", v.independence_status);
  PutBool(j, "coupling_capped", v.coupling_capped);
}

void to_json(Json& j, const CompressionBiasReport& v) {
  j = Json::object();
  PutInt(j, "anchor_budget", v.anchor_budget);
  PutInt(j, "long_tail_retained", v.long_tail_retained);
  PutList(j, "long_tail_relations", v.long_tail_relations);
  PutInt(j, "truth_locks_decayed", v.truth_locks_decayed);
  PutString(j, "alignment_status", v.alignment_status);
}

void to_json(Json& j, const CausalSignalDynamics& v) {
  j = Json::object();
  PutDouble(j, "hierarchy_gradient", v.hierarchy_gradient);
  PutDouble(j, "signal_entropy", v.signal_entropy);
  PutString(j, "entropy_band", v.entropy_band);
  PutString(j, "amplitude_band", v.amplitude_band);
  PutList(j, "amplified_signals", v.amplified_signals);
  PutList(j, "entropy_spikes", v.entropy_spikes);
  PutDouble(j, "coupling_strength", v.coupling_strength);
  PutString(j, "independence", v.independence);
  PutBool(j, "over_regularized", v.over_regularized);
}

void to_json(Json& j, const AdaptiveLagWindow& v) {
  j = Json::object();
  PutInt(j, "size", v.size);
  PutString(j, "basis", v.basis);
  PutString(j, "stability_band", v.stability_band);
  PutString(j, "oscillation_band", v.oscillation_band);
}

void to_json(Json& j, const ShadowObserverReport& v) {
  j = Json::object();
  PutString(j, "mode", v.mode);
  PutBool(j, "current_trace_observed", v.current_trace_observed);
  j["affects_execution"] = v.affects_execution;
  PutDouble(j, "predicted_oscillation_index", v.predicted_oscillation_index);
  PutInt(j, "prediction_horizon", v.prediction_horizon);
  PutString(j, "warning_level", v.warning_level);
  PutList(j, "observation_only_signals", v.observation_only_signals);
  PutBool(j, "feedback_signals_suppressed", v.feedback_signals_suppressed);
  j["execution_influence_suppressed"] = v.execution_influence_suppressed;
}

void to_json(Json& j, const TemporalSyncReport& v) {
  j = Json::object();
  PutString(j, "clock", v.clock);
  PutInt(j, "lag_window", v.lag_window);
  PutInt(j, "damping_window", v.damping_window);
  PutInt(j, "normalized_window", v.normalized_window);
  PutDouble(j, "desync_index", v.desync_index);
  PutString(j, "status", v.status);
}

void to_json(Json& j, const PredictiveSignalBacklog& v) {
  j = Json::object();
  PutString(j, "mode", v.mode);
  PutInt(j, "max_signals", v.max_signals);
  PutList(j, "pending_signals", v.pending_signals);
  PutList(j, "stale_signals", v.stale_signals);
  PutInt(j, "pending_count", v.pending_count);
  PutInt(j, "stale_count", v.stale_count);
}

void to_json(Json& j, const PredictionActionBridge& v) {
  j = Json::object();
  PutString(j, "mode", v.mode);
  PutBool(j, "advisory_eligible", v.advisory_eligible);
  PutList(j, "advisory_signals", v.advisory_signals);
  PutInt(j, "max_advisories", v.max_advisories);
  j["requires_explicit_promotion"] = v.requires_explicit_promotion;
  j["affects_execution"] = v.affects_execution;
  j["feedback_bypass_blocked"] = v.feedback_bypass_blocked;
  PutBool(j, "backlog_resolved", v.backlog_resolved);
}

void to_json(Json& j, const PredictionBiasGuard& v) {
  j = Json::object();
  PutString(j, "mode", v.mode);
  PutList(j, "counterfactual_checks", v.counterfactual_checks);
  PutString(j, "drift_risk", v.drift_risk);
  j["planning_drift_blocked"] = v.planning_drift_blocked;
  j["exploration_preserved"] = v.exploration_preserved;
  j["advisory_neutrality_enforced"] = v.advisory_neutrality_enforced;
}

void to_json(Json& j, const TemporalVarianceReport& v) {
  j = Json::object();
  PutString(j, "mode", v.mode);
  PutString(j, "logical_clock", v.logical_clock);
  PutString(j, "physical_clock", v.physical_clock);
  PutInt(j, "physical_latency_ms", v.physical_latency_ms);
  PutDouble(j, "jitter_index", v.jitter_index);
  PutString(j, "variance_band", v.variance_band);
  PutString(j, "normalization", v.normalization);
  j["variance_visible"] = v.variance_visible;
}

void to_json(Json& j, const LongTailSafetyReport& v) {
  j = Json::object();
  PutString(j, "mode", v.mode);
  PutInt(j, "retention_floor", v.retention_floor);
  PutList(j, "retained_signals", v.retained_signals);
  PutList(j, "decayed_signals", v.decayed_signals);
  PutList(j, "protected_signals", v.protected_signals);
  PutInt(j, "rare_signal_count", v.rare_signal_count);
  j["long_tail_preserved"] = v.long_tail_preserved;
}

void to_json(Json& j, const GlobalDampingEnvelope& v) {
  j = Json::object();
  PutString(j, "state", v.state);
  PutDouble(j, "factor", v.factor);
  PutDouble(j, "oscillation_index", v.oscillation_index);
  PutList(j, "suppressed_signals", v.suppressed_signals);
}

void to_json(Json& j, const ObserverLoopReport& v) {
  j = Json::object();
  PutString(j, "timeline", v.timeline);
  PutBool(j, "read_only_projection", v.read_only_projection);
  PutBool(j, "current_trace_excluded", v.current_trace_excluded);
  PutInt(j, "lagged_samples", v.lagged_samples);
  j["lag_window"] = v.lag_window;
  j["shadow_observer"] = v.shadow_observer;
  j["temporal_sync"] = v.temporal_sync;
  j["signal_backlog"] = v.signal_backlog;
  j["advisory_bridge"] = v.advisory_bridge;
  j["prediction_bias"] = v.prediction_bias;
  j["temporal_variance"] = v.temporal_variance;
  j["long_tail_safety"] = v.long_tail_safety;
  PutBool(j, "feedback_eligible", v.feedback_eligible);
  PutList(j, "feedback_signals", v.feedback_signals);
  j["damping"] = v.damping;
}

void to_json(Json& j, const LayerCollapseReport& v) {
  j = Json::object();
  PutString(j, "mode", v.mode);
  PutInt(j, "layer_count", v.layer_count);
  PutList(j, "active_layers", v.active_layers);
  PutString(j, "semantic_saturation_band", v.semantic_saturation_band);
  PutList(j, "overlap_signals", v.overlap_signals);
  PutString(j, "over_constraint_risk", v.over_constraint_risk);
  PutString(j, "temporal_complexity", v.temporal_complexity);
  PutList(j, "suggested_abstractions", v.suggested_abstractions);
  j["runtime_influence"] = v.runtime_influence;
  j["cache_safe"] = v.cache_safe;
}

void to_json(Json& j, const CompressionReport& v) {
  j = Json::object();
  PutString(j, "trace_id", v.trace_id);
  PutString(j, "version", v.version);
  j["causal_graph"] = v.causal_graph;
  j["execution_trace"] = v.execution_trace;
  j["control_graph"] = v.control_graph;
  j["memory_graph"] = v.memory_graph;
  j["alignment"] = v.alignment;
  j["bias_correction"] = v.bias_correction;
  j["dynamics"] = v.dynamics;
  j["observer_loop"] = v.observer_loop;
  j["layer_collapse"] = v.layer_collapse;
  PutDouble(j, "compression_ratio", v.compression_ratio);
  j["created_at"] = v.created_at;
}

Error FromJson(const Json& j, CausalGraphCompression* out) {
  TRY(detail::ExpectObject(j, "CausalGraphCompression"));
  TRY(GetInt(j, "total_edges", &out->total_edges));
  TRY(GetInt(j, "retained_edges", &out->retained_edges));
  TRY(GetInt(j, "dropped_edges", &out->dropped_edges));
  TRY(GetCounts(j, "relation_counts", &out->relation_counts));
  TRY(GetRecords(j, "anchor_edges", &out->anchor_edges));
  TRY(GetRecords(j, "long_tail_edges", &out->long_tail_edges));
  TRY(GetStrings(j, "long_tail_signals", &out->long_tail_signals));
  return {};
}

Error FromJson(const Json& j, ExecutionCompression* out) {
  TRY(detail::ExpectObject(j, "ExecutionCompression"));
  TRY(GetString(j, "outcome", &out->outcome));
  TRY(GetString(j, "strategy", &out->strategy));
  TRY(GetInt(j, "step_count", &out->step_count));
  TRY(GetInt(j, "tool_calls", &out->tool_calls));
  TRY(GetInt(j, "tool_errors", &out->tool_errors));
  TRY(GetStrings(j, "key_findings", &out->key_findings));
  TRY(GetString(j, "cost_band", &out->cost_band));
  TRY(GetString(j, "latency_band", &out->latency_band));
  return {};
}

Error FromJson(const Json& j, ControlGraphCompression* out) {
  TRY(detail::ExpectObject(j, "ControlGraphCompression"));
  TRY(GetString(j, "mode", &out->mode));
  TRY(GetString(j, "controller", &out->controller));
  TRY(GetInt(j, "reports_folded", &out->reports_folded));
  TRY(GetString(j, "stability_band", &out->stability_band));
  TRY(GetString(j, "oscillation_band", &out->oscillation_band));
  TRY(GetString(j, "equilibrium_state", &out->equilibrium_state));
  TRY(GetStrings(j, "top_signals", &out->top_signals));
  TRY(GetStrings(j, "equilibrium_actions", &out->equilibrium_actions));
  return {};
}

Error FromJson(const Json& j, MemoryGraphCompression* out) {
  TRY(detail::ExpectObject(j, "MemoryGraphCompression"));
  TRY(GetInt(j, "nodes_folded", &out->nodes_folded));
  TRY(GetInt(j, "edges_folded", &out->edges_folded));
  TRY(GetCounts(j, "quality_counts", &out->quality_counts));
  TRY(GetCounts(j, "relation_counts", &out->relation_counts));
  TRY(GetStrings(j, "anchor_nodes", &out->anchor_nodes));
  TRY(GetInt(j, "conflict_count", &out->conflict_count));
  TRY(GetInt(j, "noise_count", &out->noise_count));
  TRY(GetStrings(j, "truth_lock_decay", &out->truth_lock_decay));
  return {};
}

Error FromJson(const Json& j, CrossGraphAlignment* out) {
  TRY(detail::ExpectObject(j, "CrossGraphAlignment"));
  TRY(GetString(j, "status", &out->status));
  TRY(GetString(j, "abstraction_level", &out->abstraction_level));
  TRY(GetStrings(j, "shared_relations", &out->shared_relations));
  TRY(GetStrings(j, "missing_from_memory", &out->missing_from_memory));
  TRY(GetStrings(j, "missing_from_causal", &out->missing_from_causal));
  TRY(GetDouble(j, "raw_coupling_strength", &out->raw_coupling_strength));
  TRY(GetDouble(j, "coupling_strength", &out->coupling_strength));
  TRY(GetString(j, "independence_status", &out->independence_status));
  TRY(GetBool(j, "coupling_capped", &out->coupling_capped));
  return {};
}

Error FromJson(const Json& j, CompressionBiasReport* out) {
  TRY(detail::ExpectObject(j, "CompressionBiasReport"));
  TRY(GetInt(j, "anchor_budget", &out->anchor_budget));
  TRY(GetInt(j, "long_tail_retained", &out->long_tail_retained));
  TRY(GetStrings(j, "long_tail_relations", &out->long_tail_relations));
  TRY(GetInt(j, "truth_locks_decayed", &out->truth_locks_decayed));
  TRY(GetString(j, "alignment_status", &out->alignment_status));
  return {};
}

Error FromJson(const Json& j, CausalSignalDynamics* out) {
  TRY(detail::ExpectObject(j, "CausalSignalDynamics"));
  TRY(GetDouble(j, "hierarchy_gradient", &out->hierarchy_gradient));
  TRY(GetDouble(j, "signal_entropy", &out->signal_entropy));
  TRY(GetString(j, "entropy_band", &out->entropy_band));
  TRY(GetString(j, "amplitude_band", &out->amplitude_band));
  TRY(GetStrings(j, "amplified_signals", &out->amplified_signals));
  TRY(GetStrings(j, "entropy_spikes", &out->entropy_spikes));
  TRY(GetDouble(j, "coupling_strength", &out->coupling_strength));
  TRY(GetString(j, "independence", &out->independence));
  TRY(GetBool(j, "over_regularized", &out->over_regularized));
  return {};
}

Error FromJson(const Json& j, AdaptiveLagWindow* out) {
  TRY(detail::ExpectObject(j, "AdaptiveLagWindow"));
  TRY(GetInt(j, "size", &out->size));
  TRY(GetString(j, "basis", &out->basis));
  TRY(GetString(j, "stability_band", &out->stability_band));
  TRY(GetString(j, "oscillation_band", &out->oscillation_band));
  return {};
}

Error FromJson(const Json& j, ShadowObserverReport* out) {
  TRY(detail::ExpectObject(j, "ShadowObserverReport"));
  TRY(GetString(j, "mode", &out->mode));
  TRY(GetBool(j, "current_trace_observed", &out->current_trace_observed));
  TRY(GetBool(j, "affects_execution", &out->affects_execution));
  TRY(GetDouble(j, "predicted_oscillation_index", &out->predicted_oscillation_index));
  TRY(GetInt(j, "prediction_horizon", &out->prediction_horizon));
  TRY(GetString(j, "warning_level", &out->warning_level));
  TRY(GetStrings(j, "observation_only_signals", &out->observation_only_signals));
  TRY(GetBool(j, "feedback_signals_suppressed", &out->feedback_signals_suppressed));
  TRY(GetBool(j, "execution_influence_suppressed", &out->execution_influence_suppressed));
  return {};
}

Error FromJson(const Json& j, TemporalSyncReport* out) {
  TRY(detail::ExpectObject(j, "TemporalSyncReport"));
  TRY(GetString(j, "clock", &out->clock));
  TRY(GetInt(j, "lag_window", &out->lag_window));
  TRY(GetInt(j, "damping_window", &out->damping_window));
  TRY(GetInt(j, "normalized_window", &out->normalized_window));
  TRY(GetDouble(j, "desync_index", &out->desync_index));
  TRY(GetString(j, "status", &out->status));
  return {};
}

Error FromJson(const Json& j, PredictiveSignalBacklog* out) {
  TRY(detail::ExpectObject(j, "PredictiveSignalBacklog"));
  TRY(GetString(j, "mode", &out->mode));
  TRY(GetInt(j, "max_signals", &out->max_signals));
  TRY(GetStrings(j, "pending_signals", &out->pending_signals));
  TRY(GetStrings(j, "stale_signals", &out->stale_signals));
  TRY(GetInt(j, "pending_count", &out->pending_count));
  TRY(GetInt(j, "stale_count", &out->stale_count));
  return {};
}

Error FromJson(const Json& j, PredictionActionBridge* out) {
  TRY(detail::ExpectObject(j, "PredictionActionBridge"));
  TRY(GetString(j, "mode", &out->mode));
  TRY(GetBool(j, "advisory_eligible", &out->advisory_eligible));
  TRY(GetStrings(j, "advisory_signals", &out->advisory_signals));
  TRY(GetInt(j, "max_advisories", &out->max_advisories));
  TRY(GetBool(j, "requires_explicit_promotion", &out->requires_explicit_promotion));
  TRY(GetBool(j, "affects_execution", &out->affects_execution));
  TRY(GetBool(j, "feedback_bypass_blocked", &out->feedback_bypass_blocked));
  TRY(GetBool(j, "backlog_resolved", &out->backlog_resolved));
  return {};
}

Error FromJson(const Json& j, PredictionBiasGuard* out) {
  TRY(detail::ExpectObject(j, "PredictionBiasGuard"));
  TRY(GetString(j, "mode", &out->mode));
  TRY(GetStrings(j, "counterfactual_checks", &out->counterfactual_checks));
  TRY(GetString(j, "drift_risk", &out->drift_risk));
  TRY(GetBool(j, "planning_drift_blocked", &out->planning_drift_blocked));
  TRY(GetBool(j, "exploration_preserved", &out->exploration_preserved));
  TRY(GetBool(j, "advisory_neutrality_enforced", &out->advisory_neutrality_enforced));
  return {};
}

Error FromJson(const Json& j, TemporalVarianceReport* out) {
  TRY(detail::ExpectObject(j, "TemporalVarianceReport"));
  TRY(GetString(j, "mode", &out->mode));
  TRY(GetString(j, "logical_clock", &out->logical_clock));
  TRY(GetString(j, "physical_clock", &out->physical_clock));
  TRY(GetInt(j, "physical_latency_ms", &out->physical_latency_ms));
  TRY(GetDouble(j, "jitter_index", &out->jitter_index));
  TRY(GetString(j, "variance_band", &out->variance_band));
  TRY(GetString(j, "normalization", &out->normalization));
  TRY(GetBool(j, "variance_visible", &out->variance_visible));
  return {};
}

Error FromJson(const Json& j, LongTailSafetyReport* out) {
  TRY(detail::ExpectObject(j, "LongTailSafetyReport"));
  TRY(GetString(j, "mode", &out->mode));
  TRY(GetInt(j, "retention_floor", &out->retention_floor));
  TRY(GetStrings(j, "retained_signals", &out->retained_signals));
  TRY(GetStrings(j, "decayed_signals", &out->decayed_signals));
  TRY(GetStrings(j, "protected_signals", &out->protected_signals));
  TRY(GetInt(j, "rare_signal_count", &out->rare_signal_count));
  TRY(GetBool(j, "long_tail_preserved", &out->long_tail_preserved));
  return {};
}

Error FromJson(const Json& j, GlobalDampingEnvelope* out) {
  TRY(detail::ExpectObject(j, "GlobalDampingEnvelope"));
  TRY(GetString(j, "state", &out->state));
  TRY(GetDouble(j, "factor", &out->factor));
  TRY(GetDouble(j, "oscillation_index", &out->oscillation_index));
  TRY(GetStrings(j, "suppressed_signals", &out->suppressed_signals));
  return {};
}

Error FromJson(const Json& j, ObserverLoopReport* out) {
  TRY(detail::ExpectObject(j, "ObserverLoopReport"));
  TRY(GetString(j, "timeline", &out->timeline));
  TRY(GetBool(j, "read_only_projection", &out->read_only_projection));
  TRY(GetBool(j, "current_trace_excluded", &out->current_trace_excluded));
  TRY(GetInt(j, "lagged_samples", &out->lagged_samples));
  TRY(GetRecord(j, "lag_window", &out->lag_window));
  TRY(GetRecord(j, "shadow_observer", &out->shadow_observer));
  TRY(GetRecord(j, "temporal_sync", &out->temporal_sync));
  TRY(GetRecord(j, "signal_backlog", &out->signal_backlog));
  TRY(GetRecord(j, "advisory_bridge", &out->advisory_bridge));
  TRY(GetRecord(j, "prediction_bias", &out->prediction_bias));
  TRY(GetRecord(j, "temporal_variance", &out->temporal_variance));
  TRY(GetRecord(j, "long_tail_safety", &out->long_tail_safety));
  TRY(GetBool(j, "feedback_eligible", &out->feedback_eligible));
  TRY(GetStrings(j, "feedback_signals", &out->feedback_signals));
  TRY(GetRecord(j, "damping", &out->damping));
  return {};
}

Error FromJson(const Json& j, LayerCollapseReport* out) {
  TRY(detail::ExpectObject(j, "LayerCollapseReport"));
  TRY(GetString(j, "mode", &out->mode));
  TRY(GetInt(j, "layer_count", &out->layer_count));
  TRY(GetStrings(j, "active_layers", &out->active_layers));
  TRY(GetString(j, "semantic_saturation_band", &out->semantic_saturation_band));
  TRY(GetStrings(j, "overlap_signals", &out->overlap_signals));
  TRY(GetString(j, "over_constraint_risk", &out->over_constraint_risk));
  TRY(GetString(j, "temporal_complexity", &out->temporal_complexity));
  TRY(GetStrings(j, "suggested_abstractions", &out->suggested_abstractions));
  TRY(GetBool(j, "runtime_influence", &out->runtime_influence));
  TRY(GetBool(j, "cache_safe", &out->cache_safe));
  return {};
}

Error FromJson(const Json& j, CompressionReport* out) {
  TRY(detail::ExpectObject(j, "CompressionReport"));
  TRY(GetString(j, "trace_id", &out->trace_id));
  TRY(GetString(j, "version", &out->version));
  TRY(GetRecord(j, "causal_graph", &out->causal_graph));
  TRY(GetRecord(j, "execution_trace", &out->execution_trace));
  TRY(GetRecord(j, "control_graph", &out->control_graph));
  TRY(GetRecord(j, "memory_graph", &out->memory_graph));
  TRY(GetRecord(j, "alignment", &out->alignment));
  TRY(GetRecord(j, "bias_correction", &out->bias_correction));
  TRY(GetRecord(j, "dynamics", &out->dynamics));
  TRY(GetRecord(j, "observer_loop", &out->observer_loop));
  TRY(GetRecord(j, "layer_collapse", &out->layer_collapse));
  TRY(GetDouble(j, "compression_ratio", &out->compression_ratio));
  TRY(GetTime(j, "created_at", &out->created_at));
  return {};
}

}  // namespace kestrune::memorycompiler
