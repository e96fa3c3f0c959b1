/*
 * Maps the records of the compression report to JSON and back through constant tables that pair a
 * key with a pointer to member and, for most fields, a rule for leaving the key out.
 * KESTRUNE_JSON_RECORD turns a table into the to_json and FromJson pair the header declares, so
 * both directions share one list of keys. kZero goes with numbers and booleans, kEmpty with
 * strings, lists and maps, and a field with neither is written whatever it holds. Section records
 * have their own tables, and the tables of the observer loop and of the whole report refer to them
 * as plain fields.
 */
#include "memorycompiler/compression_records.h"

#include "base/json_table.h"

namespace kestrune::memorycompiler {

using json::Field;
using enum json::Omit;

// The quoted key is the stored format and the member pointer only a C++ name. Renaming the member
// leaves stored reports readable, while changing the key text cuts them off from the field. A
// member added to the struct without an entry here is silently missing from the JSON.
constexpr auto kCausalGraphCompressionFields =
    json::Fields(Field{"total_edges", &CausalGraphCompression::total_edges, kZero},
                 Field{"retained_edges", &CausalGraphCompression::retained_edges, kZero},
                 Field{"dropped_edges", &CausalGraphCompression::dropped_edges, kZero},
                 Field{"relation_counts", &CausalGraphCompression::relation_counts, kEmpty},
                 Field{"anchor_edges", &CausalGraphCompression::anchor_edges, kEmpty},
                 Field{"long_tail_edges", &CausalGraphCompression::long_tail_edges, kEmpty},
                 Field{"long_tail_signals", &CausalGraphCompression::long_tail_signals, kEmpty});
// An absent count means zero, not unknown. With 12 total edges, 12 retained and 0 dropped, the
// object has total_edges and retained_edges but no dropped_edges, and the member's initializer in
// the struct supplies the same 0.
KESTRUNE_JSON_RECORD(CausalGraphCompression, kCausalGraphCompressionFields, "CausalGraphCompression")

constexpr auto kExecutionCompressionFields =
    json::Fields(Field{"outcome", &ExecutionCompression::outcome, kEmpty},
                 Field{"strategy", &ExecutionCompression::strategy, kEmpty},
                 Field{"step_count", &ExecutionCompression::step_count, kZero},
                 Field{"tool_calls", &ExecutionCompression::tool_calls, kZero},
                 Field{"tool_errors", &ExecutionCompression::tool_errors, kZero},
                 Field{"key_findings", &ExecutionCompression::key_findings, kEmpty},
                 Field{"cost_band", &ExecutionCompression::cost_band, kEmpty},
                 Field{"latency_band", &ExecutionCompression::latency_band, kEmpty});
// A turn with 4 tool calls and no errors writes tool_calls as 4 and leaves tool_errors out, so
// whoever reads the JSON directly must take the missing key as 0. An empty band is left out in the
// same way.
KESTRUNE_JSON_RECORD(ExecutionCompression, kExecutionCompressionFields, "ExecutionCompression")

constexpr auto kControlGraphCompressionFields =
    json::Fields(Field{"mode", &ControlGraphCompression::mode, kEmpty},
                 Field{"controller", &ControlGraphCompression::controller, kEmpty},
                 Field{"reports_folded", &ControlGraphCompression::reports_folded, kZero},
                 Field{"stability_band", &ControlGraphCompression::stability_band, kEmpty},
                 Field{"oscillation_band", &ControlGraphCompression::oscillation_band, kEmpty},
                 Field{"equilibrium_state", &ControlGraphCompression::equilibrium_state, kEmpty},
                 Field{"top_signals", &ControlGraphCompression::top_signals, kEmpty},
                 Field{"equilibrium_actions", &ControlGraphCompression::equilibrium_actions, kEmpty});
// stability_band and oscillation_band are also keys of AdaptiveLagWindow. The two tables are
// independent, so a key changed here has to be changed there too if the sections are to keep the
// same spelling.
KESTRUNE_JSON_RECORD(ControlGraphCompression, kControlGraphCompressionFields, "ControlGraphCompression")

constexpr auto kMemoryGraphCompressionFields =
    json::Fields(Field{"nodes_folded", &MemoryGraphCompression::nodes_folded, kZero},
                 Field{"edges_folded", &MemoryGraphCompression::edges_folded, kZero},
                 Field{"quality_counts", &MemoryGraphCompression::quality_counts, kEmpty},
                 Field{"relation_counts", &MemoryGraphCompression::relation_counts, kEmpty},
                 Field{"anchor_nodes", &MemoryGraphCompression::anchor_nodes, kEmpty},
                 Field{"conflict_count", &MemoryGraphCompression::conflict_count, kZero},
                 Field{"noise_count", &MemoryGraphCompression::noise_count, kZero},
                 Field{"truth_lock_decay", &MemoryGraphCompression::truth_lock_decay, kEmpty});
// truth_lock_decay is a list of strings here, while the similar truth_locks_decayed in
// CompressionBiasReport is a number. Both maps of counts use kEmpty, which looks at the map as a
// whole: an entry whose count is 0 still makes the map non-empty.
KESTRUNE_JSON_RECORD(MemoryGraphCompression, kMemoryGraphCompressionFields, "MemoryGraphCompression")

constexpr auto kCrossGraphAlignmentFields =
    json::Fields(Field{"status", &CrossGraphAlignment::status, kEmpty},
                 Field{"abstraction_level", &CrossGraphAlignment::abstraction_level, kEmpty},
                 Field{"shared_relations", &CrossGraphAlignment::shared_relations, kEmpty},
                 Field{"missing_from_memory", &CrossGraphAlignment::missing_from_memory, kEmpty},
                 Field{"missing_from_causal", &CrossGraphAlignment::missing_from_causal, kEmpty},
                 Field{"raw_coupling_strength", &CrossGraphAlignment::raw_coupling_strength, kZero},
                 Field{"coupling_strength", &CrossGraphAlignment::coupling_strength, kZero},
                 Field{"independence_status", &CrossGraphAlignment::independence_status, kEmpty},
                 Field{"coupling_capped", &CrossGraphAlignment::coupling_capped, kZero});
// The raw and the final coupling strength are left out independently, so a report can show
// raw_coupling_strength without coupling_strength when only the latter is 0. coupling_capped
// appears only when true, and its absence reads as false.
KESTRUNE_JSON_RECORD(CrossGraphAlignment, kCrossGraphAlignmentFields, "CrossGraphAlignment")

constexpr auto kCompressionBiasReportFields =
    json::Fields(Field{"anchor_budget", &CompressionBiasReport::anchor_budget, kZero},
                 Field{"long_tail_retained", &CompressionBiasReport::long_tail_retained, kZero},
                 Field{"long_tail_relations", &CompressionBiasReport::long_tail_relations, kEmpty},
                 Field{"truth_locks_decayed", &CompressionBiasReport::truth_locks_decayed, kZero},
                 Field{"alignment_status", &CompressionBiasReport::alignment_status, kEmpty});
// The numbers are stored as given and not worked out from the lists beside them:
// long_tail_retained can be missing while long_tail_relations is present, if the builder left the
// number at 0.
KESTRUNE_JSON_RECORD(CompressionBiasReport, kCompressionBiasReportFields, "CompressionBiasReport")

constexpr auto kCausalSignalDynamicsFields =
    json::Fields(Field{"hierarchy_gradient", &CausalSignalDynamics::hierarchy_gradient, kZero},
                 Field{"signal_entropy", &CausalSignalDynamics::signal_entropy, kZero},
                 Field{"entropy_band", &CausalSignalDynamics::entropy_band, kEmpty},
                 Field{"amplitude_band", &CausalSignalDynamics::amplitude_band, kEmpty},
                 Field{"amplified_signals", &CausalSignalDynamics::amplified_signals, kEmpty},
                 Field{"entropy_spikes", &CausalSignalDynamics::entropy_spikes, kEmpty},
                 Field{"coupling_strength", &CausalSignalDynamics::coupling_strength, kZero},
                 Field{"independence", &CausalSignalDynamics::independence, kEmpty},
                 Field{"over_regularized", &CausalSignalDynamics::over_regularized, kZero});
// coupling_strength repeats a key of CrossGraphAlignment, but the two sit in different nested
// objects of the report, dynamics and alignment, and do not clash. Code that looks a value up by
// key must go through the right section first.
KESTRUNE_JSON_RECORD(CausalSignalDynamics, kCausalSignalDynamicsFields, "CausalSignalDynamics")

constexpr auto kAdaptiveLagWindowFields = json::Fields(
    Field{"size", &AdaptiveLagWindow::size, kZero}, Field{"basis", &AdaptiveLagWindow::basis, kEmpty},
    Field{"stability_band", &AdaptiveLagWindow::stability_band, kEmpty},
    Field{"oscillation_band", &AdaptiveLagWindow::oscillation_band, kEmpty});
// A window of size 0 loses its size key but can still carry basis and the two bands. If all four
// are unset the record becomes an empty object, not a missing one, since ObserverLoopReport gives
// its lag_window field no omission rule.
KESTRUNE_JSON_RECORD(AdaptiveLagWindow, kAdaptiveLagWindowFields, "AdaptiveLagWindow")

constexpr auto kShadowObserverReportFields = json::Fields(
    Field{"mode", &ShadowObserverReport::mode, kEmpty},
    Field{"current_trace_observed", &ShadowObserverReport::current_trace_observed, kZero},
    Field{"affects_execution", &ShadowObserverReport::affects_execution},
    Field{"predicted_oscillation_index", &ShadowObserverReport::predicted_oscillation_index, kZero},
    Field{"prediction_horizon", &ShadowObserverReport::prediction_horizon, kZero},
    Field{"warning_level", &ShadowObserverReport::warning_level, kEmpty},
    Field{"observation_only_signals", &ShadowObserverReport::observation_only_signals, kEmpty},
    Field{"feedback_signals_suppressed", &ShadowObserverReport::feedback_signals_suppressed, kZero},
    Field{"execution_influence_suppressed", &ShadowObserverReport::execution_influence_suppressed});
// affects_execution and execution_influence_suppressed have no omission rule, so a false is stated
// outright. The other two booleans vanish when false. A default record therefore writes exactly
// two keys, both false; adding kZero to either would change the stored format.
KESTRUNE_JSON_RECORD(ShadowObserverReport, kShadowObserverReportFields, "ShadowObserverReport")

constexpr auto kTemporalSyncReportFields =
    json::Fields(Field{"clock", &TemporalSyncReport::clock, kEmpty},
                 Field{"lag_window", &TemporalSyncReport::lag_window, kZero},
                 Field{"damping_window", &TemporalSyncReport::damping_window, kZero},
                 Field{"normalized_window", &TemporalSyncReport::normalized_window, kZero},
                 Field{"desync_index", &TemporalSyncReport::desync_index, kZero},
                 Field{"status", &TemporalSyncReport::status, kEmpty});
// lag_window is a plain number here, whereas the same key in ObserverLoopReport holds a nested
// AdaptiveLagWindow object. For desync_index only an exact zero counts as zero: 0.001 is small but
// still written.
KESTRUNE_JSON_RECORD(TemporalSyncReport, kTemporalSyncReportFields, "TemporalSyncReport")

constexpr auto kPredictiveSignalBacklogFields =
    json::Fields(Field{"mode", &PredictiveSignalBacklog::mode, kEmpty},
                 Field{"max_signals", &PredictiveSignalBacklog::max_signals, kZero},
                 Field{"pending_signals", &PredictiveSignalBacklog::pending_signals, kEmpty},
                 Field{"stale_signals", &PredictiveSignalBacklog::stale_signals, kEmpty},
                 Field{"pending_count", &PredictiveSignalBacklog::pending_count, kZero},
                 Field{"stale_count", &PredictiveSignalBacklog::stale_count, kZero});
// The counts and the lists are separate fields, and nothing here derives one from the other. With
// three pending signals and pending_count left at 0, the JSON would list the three and carry no
// count, so the builder must set both.
KESTRUNE_JSON_RECORD(PredictiveSignalBacklog, kPredictiveSignalBacklogFields, "PredictiveSignalBacklog")

constexpr auto kPredictionActionBridgeFields =
    json::Fields(Field{"mode", &PredictionActionBridge::mode, kEmpty},
                 Field{"advisory_eligible", &PredictionActionBridge::advisory_eligible, kZero},
                 Field{"advisory_signals", &PredictionActionBridge::advisory_signals, kEmpty},
                 Field{"max_advisories", &PredictionActionBridge::max_advisories, kZero},
                 Field{"requires_explicit_promotion", &PredictionActionBridge::requires_explicit_promotion},
                 Field{"affects_execution", &PredictionActionBridge::affects_execution},
                 Field{"feedback_bypass_blocked", &PredictionActionBridge::feedback_bypass_blocked},
                 Field{"backlog_resolved", &PredictionActionBridge::backlog_resolved, kZero});
// The three booleans without a rule are written even when false, so a default record gives three
// keys. advisory_eligible and backlog_resolved follow kZero instead, and for them a missing key
// stands for false.
KESTRUNE_JSON_RECORD(PredictionActionBridge, kPredictionActionBridgeFields, "PredictionActionBridge")

constexpr auto kPredictionBiasGuardFields =
    json::Fields(Field{"mode", &PredictionBiasGuard::mode, kEmpty},
                 Field{"counterfactual_checks", &PredictionBiasGuard::counterfactual_checks, kEmpty},
                 Field{"drift_risk", &PredictionBiasGuard::drift_risk, kEmpty},
                 Field{"planning_drift_blocked", &PredictionBiasGuard::planning_drift_blocked},
                 Field{"exploration_preserved", &PredictionBiasGuard::exploration_preserved},
                 Field{"advisory_neutrality_enforced", &PredictionBiasGuard::advisory_neutrality_enforced});
// A default record writes its three booleans as false and nothing else. The two strings and the
// list of checks appear only when filled.
KESTRUNE_JSON_RECORD(PredictionBiasGuard, kPredictionBiasGuardFields, "PredictionBiasGuard")

constexpr auto kTemporalVarianceReportFields =
    json::Fields(Field{"mode", &TemporalVarianceReport::mode, kEmpty},
                 Field{"logical_clock", &TemporalVarianceReport::logical_clock, kEmpty},
                 Field{"physical_clock", &TemporalVarianceReport::physical_clock, kEmpty},
                 Field{"physical_latency_ms", &TemporalVarianceReport::physical_latency_ms, kZero},
                 Field{"jitter_index", &TemporalVarianceReport::jitter_index, kZero},
                 Field{"variance_band", &TemporalVarianceReport::variance_band, kEmpty},
                 Field{"normalization", &TemporalVarianceReport::normalization, kEmpty},
                 Field{"variance_visible", &TemporalVarianceReport::variance_visible});
// variance_visible is the one key that is certain to appear. A latency of 0 ms and a jitter of 0
// are both left out, so the JSON cannot tell a measured zero from a value that was never set.
KESTRUNE_JSON_RECORD(TemporalVarianceReport, kTemporalVarianceReportFields, "TemporalVarianceReport")

constexpr auto kLongTailSafetyReportFields =
    json::Fields(Field{"mode", &LongTailSafetyReport::mode, kEmpty},
                 Field{"retention_floor", &LongTailSafetyReport::retention_floor, kZero},
                 Field{"retained_signals", &LongTailSafetyReport::retained_signals, kEmpty},
                 Field{"decayed_signals", &LongTailSafetyReport::decayed_signals, kEmpty},
                 Field{"protected_signals", &LongTailSafetyReport::protected_signals, kEmpty},
                 Field{"rare_signal_count", &LongTailSafetyReport::rare_signal_count, kZero},
                 Field{"long_tail_preserved", &LongTailSafetyReport::long_tail_preserved});
// long_tail_preserved is written even when false, so a reader can tell a stated false from a
// missing field. The three signal lists are omitted one by one, and a missing list means no
// signals of that kind.
KESTRUNE_JSON_RECORD(LongTailSafetyReport, kLongTailSafetyReportFields, "LongTailSafetyReport")

constexpr auto kGlobalDampingEnvelopeFields =
    json::Fields(Field{"state", &GlobalDampingEnvelope::state, kEmpty},
                 Field{"factor", &GlobalDampingEnvelope::factor, kZero},
                 Field{"oscillation_index", &GlobalDampingEnvelope::oscillation_index, kZero},
                 Field{"suppressed_signals", &GlobalDampingEnvelope::suppressed_signals, kEmpty});
// A factor of 0 is left out just like an unset one. Readers must not take a missing factor as 1,
// because the struct starts it at 0.
KESTRUNE_JSON_RECORD(GlobalDampingEnvelope, kGlobalDampingEnvelopeFields, "GlobalDampingEnvelope")

constexpr auto kObserverLoopReportFields =
    json::Fields(Field{"timeline", &ObserverLoopReport::timeline, kEmpty},
                 Field{"read_only_projection", &ObserverLoopReport::read_only_projection, kZero},
                 Field{"current_trace_excluded", &ObserverLoopReport::current_trace_excluded, kZero},
                 Field{"lagged_samples", &ObserverLoopReport::lagged_samples, kZero},
                 Field{"lag_window", &ObserverLoopReport::lag_window},
                 Field{"shadow_observer", &ObserverLoopReport::shadow_observer},
                 Field{"temporal_sync", &ObserverLoopReport::temporal_sync},
                 Field{"signal_backlog", &ObserverLoopReport::signal_backlog},
                 Field{"advisory_bridge", &ObserverLoopReport::advisory_bridge},
                 Field{"prediction_bias", &ObserverLoopReport::prediction_bias},
                 Field{"temporal_variance", &ObserverLoopReport::temporal_variance},
                 Field{"long_tail_safety", &ObserverLoopReport::long_tail_safety},
                 Field{"feedback_eligible", &ObserverLoopReport::feedback_eligible, kZero},
                 Field{"feedback_signals", &ObserverLoopReport::feedback_signals, kEmpty},
                 Field{"damping", &ObserverLoopReport::damping});
// The nine nested records have no omission rule, so each is written as an object even if it has
// nothing to say. A default ObserverLoopReport thus gives nine keys, some holding empty objects,
// and none of its own strings, numbers, lists or booleans. Readers can step into a section without
// first testing that it is there.
KESTRUNE_JSON_RECORD(ObserverLoopReport, kObserverLoopReportFields, "ObserverLoopReport")

constexpr auto kLayerCollapseReportFields =
    json::Fields(Field{"mode", &LayerCollapseReport::mode, kEmpty},
                 Field{"layer_count", &LayerCollapseReport::layer_count, kZero},
                 Field{"active_layers", &LayerCollapseReport::active_layers, kEmpty},
                 Field{"semantic_saturation_band", &LayerCollapseReport::semantic_saturation_band, kEmpty},
                 Field{"overlap_signals", &LayerCollapseReport::overlap_signals, kEmpty},
                 Field{"over_constraint_risk", &LayerCollapseReport::over_constraint_risk, kEmpty},
                 Field{"temporal_complexity", &LayerCollapseReport::temporal_complexity, kEmpty},
                 Field{"suggested_abstractions", &LayerCollapseReport::suggested_abstractions, kEmpty},
                 Field{"runtime_influence", &LayerCollapseReport::runtime_influence},
                 Field{"cache_safe", &LayerCollapseReport::cache_safe});
// runtime_influence and cache_safe are stated even when false. layer_count is stored beside
// active_layers and not computed from it, so the two agree only if the builder fills them
// together.
KESTRUNE_JSON_RECORD(LayerCollapseReport, kLayerCollapseReportFields, "LayerCollapseReport")

constexpr auto kCompressionReportFields =
    json::Fields(Field{"trace_id", &CompressionReport::trace_id, kEmpty},
                 Field{"version", &CompressionReport::version, kEmpty},
                 Field{"causal_graph", &CompressionReport::causal_graph},
                 Field{"execution_trace", &CompressionReport::execution_trace},
                 Field{"control_graph", &CompressionReport::control_graph},
                 Field{"memory_graph", &CompressionReport::memory_graph},
                 Field{"alignment", &CompressionReport::alignment},
                 Field{"bias_correction", &CompressionReport::bias_correction},
                 Field{"dynamics", &CompressionReport::dynamics},
                 Field{"observer_loop", &CompressionReport::observer_loop},
                 Field{"layer_collapse", &CompressionReport::layer_collapse},
                 Field{"compression_ratio", &CompressionReport::compression_ratio, kZero},
                 Field{"created_at", &CompressionReport::created_at});
// The root record: nine sections and created_at are written in every case, while trace_id, version
// and compression_ratio drop out when empty or zero. A default report therefore has ten top-level
// keys. The key execution_trace holds an ExecutionCompression, not the ExecutionTrace it was
// condensed from.
KESTRUNE_JSON_RECORD(CompressionReport, kCompressionReportFields, "CompressionReport")

}  // namespace kestrune::memorycompiler
