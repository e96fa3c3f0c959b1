/*
 * Turns the relation counts of a compressed causal graph into two numbers, a gradient and an
 * entropy, and names a band for both. causalSignalDynamics drives the rest: it computes the
 * numbers, copies the coupling fields from the alignment, and picks out single relations when the
 * counts are nearly even. The functions keep no state between calls.
 */
#include "memorycompiler/dynamics.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

#include "base/strings.h"
#include "memorycompiler/compression.h"
#include "memorycompiler/ir.h"

namespace kestrune::memorycompiler::detail {
namespace {

// Drops zero and negative counts, so the callers' shares are positive and a relation that did not
// occur does not widen the spread.
std::vector<double> relationCountValues(const Counts& counts) {
  std::vector<double> values;
  for (const auto& [relation, count] : counts) {
    if (count > 0) values.push_back(static_cast<double>(count));
  }
  return values;
}

// Zero has its own band because causalSignalEntropy returns it when fewer than two relations have
// a positive count.
std::string entropyBand(double entropy) {
  if (entropy >= 0.85) return "high";
  if (entropy >= 0.45) return "medium";
  if (entropy > 0) return "low";
  return "none";
}

std::string amplitudeBand(double gradient) {
  if (gradient >= 0.5) return "sharp";
  if (gradient >= 0.15) return "balanced";
  return "flat";
}

}  // namespace

// The gap between the two largest shares. Counts 6, 3 and 1 give 0.6 - 0.3 = 0.3, which is
// "balanced"; a single relation gives 1, and two equal leaders give 0.
double causalHierarchyGradient(const Counts& counts) {
  std::vector<double> values = relationCountValues(counts);
  if (values.empty()) return 0;
  if (values.size() == 1) return 1;
  std::sort(values.begin(), values.end(), std::greater<>());
  double sum = std::accumulate(values.begin(), values.end(), 0.0);
  if (sum == 0) return 0;
  return roundScore(values[0] / sum - values[1] / sum);
}

double causalSignalEntropy(const Counts& counts) {
  std::vector<double> values = relationCountValues(counts);
  // With one value the divisor below would be log(1) = 0.
  if (values.size() < 2) return 0;
  double sum = std::accumulate(values.begin(), values.end(), 0.0);
  if (sum == 0) return 0;
  double entropy = 0;
  for (double v : values) {
    double p = v / sum;
    if (p > 0) entropy -= p * std::log(p);
  }
  // Dividing by the log of the number of relations scales the result to 0 to 1. Counts 6, 3 and 1
  // give about 0.898 / 1.099, or 0.82, while equal counts give 1.
  return roundScore(entropy / std::log(static_cast<double>(values.size())));
}

std::vector<std::string> sortedCausalRelations(const Counts& counts, int n, bool dominant) {
  if (n <= 0) return {};
  std::vector<std::pair<std::string, int64_t>> candidates;
  for (const auto& [relation, count] : counts) {
    if (count > 0 && !strings::TrimSpace(relation).empty()) candidates.emplace_back(relation, count);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
    // Ties go by name in both directions, so the result does not depend on the order of the input.
    // With a:2, b:2, c:5 and n = 2, dominant gives c, a and the other direction a, b.
    if (a.second == b.second) return a.first < b.first;
    return dominant ? a.second > b.second : a.second < b.second;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < candidates.size() && i < static_cast<size_t>(n); ++i) out.push_back(candidates[i].first);
  return out;
}

std::vector<std::string> amplifiedCausalSignals(const CausalGraphCompression& causal) {
  // Sorted as a copy, since the caller's graph is const.
  std::vector<CausalEdge> anchors = causal.anchor_edges;
  sortCausalAnchors(anchors);
  std::vector<std::string> taken;
  for (const CausalEdge& e : anchors) {
    if (taken.size() >= 3) break;
    // An edge takes one of the three slots even if its relation is already in the list.
    if (causalEdgePriority(e.relation) < 4) taken.push_back(e.relation);
  }
  if (taken.empty()) taken = sortedCausalRelations(causal.relation_counts, 3, true);
  return canonicalLimited(taken, 10);
}

std::vector<std::string> entropySpikeSignals(const CausalGraphCompression& causal) {
  std::vector<std::string> relations;
  for (const CausalEdge& e : causal.long_tail_edges) relations.push_back(e.relation);
  // Without long-tail edges the three least frequent relations stand in for them.
  if (relations.empty()) relations = sortedCausalRelations(causal.relation_counts, 3, false);
  return canonicalLimited(relations, 10);
}

CausalSignalDynamics causalSignalDynamics(const CausalGraphCompression& causal, const CrossGraphAlignment& alignment) {
  CausalSignalDynamics d;
  d.hierarchy_gradient = causalHierarchyGradient(causal.relation_counts);
  d.signal_entropy = causalSignalEntropy(causal.relation_counts);
  d.entropy_band = entropyBand(d.signal_entropy);
  d.amplitude_band = amplitudeBand(d.hierarchy_gradient);
  d.coupling_strength = alignment.coupling_strength;
  d.independence = alignment.independence_status;
  // The same limits as the "high" and "flat" bands, so a change there belongs here too. Counts 4,
  // 3 and 3 qualify: the gradient is 0.1 and the entropy about 0.99.
  if (d.signal_entropy >= 0.85 && d.hierarchy_gradient < 0.15) {
    d.over_regularized = true;
    d.amplified_signals = amplifiedCausalSignals(causal);
    d.entropy_spikes = entropySpikeSignals(causal);
  }
  return d;
}

}  // namespace kestrune::memorycompiler::detail
