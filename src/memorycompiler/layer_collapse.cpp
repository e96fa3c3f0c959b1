/*
 * Rates how crowded a compression report has become by reading six finished sections of it. The
 * sections are bundled into one view, from which two separate lists of names are built: layers
 * with content and pairs that overlap. The observer section also yields a risk level and a
 * complexity level. The sizes of both lists then set a saturation band, and the lists together
 * with the two levels select the suggestions, so those inputs have to be computed first.
 */
#include "memorycompiler/layer_collapse.h"

#include <algorithm>

#include "memorycompiler/ir.h"

namespace kestrune::memorycompiler::detail {
namespace {

// Holds references and copies nothing, so a value must not outlive the six arguments it was built
// from. The member order matters, because the instance is filled by position.
struct Sections {
  const CausalGraphCompression& causal;
  const ControlGraphCompression& control;
  const MemoryGraphCompression& memory;
  const CrossGraphAlignment& alignment;
  const CausalSignalDynamics& dynamics;
  const ObserverLoopReport& observer;
};

std::vector<std::string> activeSemanticLayers(const Sections& s) {
  const ObserverLoopReport& o = s.observer;
  std::vector<std::string> layers;
  auto add = [&](bool active, const char* name) {
    if (active) layers.emplace_back(name);
  };
  add(s.causal.total_edges > 0 || s.causal.retained_edges > 0, "causal");
  add(!s.control.mode.empty() || !s.control.controller.empty() || !s.control.top_signals.empty(), "control");
  add(!s.control.equilibrium_state.empty() || !s.control.equilibrium_actions.empty(), "equilibrium");
  add(s.memory.nodes_folded > 0 || s.memory.edges_folded > 0 || !s.memory.anchor_nodes.empty(), "memory");
  add(!s.alignment.status.empty() || !s.alignment.abstraction_level.empty(), "alignment");
  add(!s.dynamics.entropy_band.empty() || !s.dynamics.amplitude_band.empty() || s.dynamics.over_regularized,
      "compression_dynamics");
  // observerLoopReport fills the modes tested here and in the next three calls even without
  // earlier reports, so a report from it makes these four layers active regardless of history.
  add(!o.shadow_observer.mode.empty() || !o.advisory_bridge.mode.empty() || !o.signal_backlog.pending_signals.empty(),
      "prediction");
  add(!o.prediction_bias.mode.empty() || !o.prediction_bias.counterfactual_checks.empty(), "counterfactual");
  add(!o.temporal_sync.clock.empty() || !o.temporal_variance.mode.empty(), "temporal");
  add(!o.long_tail_safety.mode.empty() || !o.damping.suppressed_signals.empty(), "safety");
  return canonicalLimited(layers, 10);
}

std::vector<std::string> semanticOverlapSignals(const Sections& s) {
  const ObserverLoopReport& o = s.observer;
  bool eligible = o.advisory_bridge.advisory_eligible;
  std::vector<std::string> overlaps;
  auto add = [&](bool present, const char* name) {
    if (present) overlaps.emplace_back(name);
  };
  add(!s.control.controller.empty() && (!s.control.equilibrium_state.empty() || !s.control.equilibrium_actions.empty()),
      "control_equilibrium_overlap");
  add(eligible && !o.prediction_bias.mode.empty(), "prediction_counterfactual_overlap");
  add(!o.temporal_sync.clock.empty() && !o.temporal_variance.mode.empty(), "logical_physical_time_overlap");
  add(!s.alignment.status.empty() && s.dynamics.coupling_strength > 0, "alignment_dynamics_overlap");
  // A status that was left blank also passes this test; the literal "empty" is what rules the
  // overlap out.
  add(s.causal.total_edges > 0 && !s.memory.anchor_nodes.empty() && s.alignment.status != "empty",
      "memory_causal_alignment_overlap");
  add(o.long_tail_safety.long_tail_preserved && eligible, "prediction_safety_overlap");
  add(s.memory.conflict_count > 0 && s.control.oscillation_band != "none", "memory_control_stability_overlap");
  return canonicalLimited(overlaps, 10);
}

// Tests the worst case first. With a guard from predictionBiasGuard, an eligible advisory has
// three checks, so it yields "high" when exploration is off and "medium" otherwise; without an
// eligible advisory the answer is "low".
std::string overConstraintRisk(const ObserverLoopReport& o) {
  bool eligible = o.advisory_bridge.advisory_eligible;
  if (eligible && !o.prediction_bias.exploration_preserved) return "high";
  if (eligible && o.prediction_bias.counterfactual_checks.size() >= 3) return "medium";
  return o.prediction_bias.mode.empty() ? "none" : "low";
}

// The strongest sign wins: a high variance band outranks a synchronized clock, and a filled
// variance mode alone is enough for "medium".
std::string temporalComplexity(const ObserverLoopReport& o) {
  if (o.temporal_variance.variance_band == "high" || o.temporal_sync.status == "desynchronized") return "high";
  if (!o.temporal_variance.mode.empty() || o.temporal_sync.status == "bounded_desync") return "medium";
  if (!o.temporal_sync.clock.empty()) return "low";
  return "none";
}

// Either count can raise the band by itself: 6 layers with 1 overlap give "medium" through the
// layers, and 2 layers with 4 overlaps give "high".
std::string semanticSaturationBand(size_t layers, size_t overlaps) {
  if (layers >= 8 || overlaps >= 4) return "high";
  if (layers >= 5 || overlaps >= 2) return "medium";
  if (layers >= 1 || overlaps >= 1) return "low";
  return "none";
}

bool containsString(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::vector<std::string> layerCollapseSuggestions(const std::vector<std::string>& layers,
                                                  const std::vector<std::string>& overlaps, std::string_view risk,
                                                  std::string_view complexity) {
  std::vector<std::string> out;
  // For whole counts these limits mean 8 layers or 4 overlaps, the same point at which
  // semanticSaturationBand turns "high", so change both together.
  if (layers.size() > 7 || overlaps.size() > 3) out.emplace_back("evaluate_causal_field_model");
  if (containsString(overlaps, "control_equilibrium_overlap") ||
      containsString(overlaps, "prediction_counterfactual_overlap")) {
    out.emplace_back("unify_control_equilibrium_prediction");
  }
  if (risk == "high" || risk == "medium") out.emplace_back("tune_counterfactual_guard_gain");
  if (complexity == "high" || complexity == "medium") out.emplace_back("fold_dual_clock_into_causal_time");
  // Has to follow the other rules: it keeps the list from being empty and suggests leaving the
  // layers alone when nothing else applied.
  if (out.empty()) out.emplace_back("keep_layered_v5_runtime");
  return canonicalLimited(out, 10);
}

}  // namespace

LayerCollapseReport layerCollapseReport(const CausalGraphCompression& causal, const ControlGraphCompression& control,
                                        const MemoryGraphCompression& memory, const CrossGraphAlignment& alignment,
                                        const CausalSignalDynamics& dynamics, const ObserverLoopReport& observer) {
  Sections s{causal, control, memory, alignment, dynamics, observer};
  LayerCollapseReport r;
  r.active_layers = activeSemanticLayers(s);
  r.overlap_signals = semanticOverlapSignals(s);
  r.layer_count = static_cast<int64_t>(r.active_layers.size());
  r.over_constraint_risk = overConstraintRisk(observer);
  r.temporal_complexity = temporalComplexity(observer);
  r.semantic_saturation_band = semanticSaturationBand(r.active_layers.size(), r.overlap_signals.size());
  r.suggested_abstractions =
      layerCollapseSuggestions(r.active_layers, r.overlap_signals, r.over_constraint_risk, r.temporal_complexity);
  r.mode = "v6_pre_layer_collapse_analyzer";
  r.runtime_influence = false;
  r.cache_safe = true;
  return r;
}

}  // namespace kestrune::memorycompiler::detail
