/*
 * Builds the observer section of a report from earlier reports and the current turn's dynamics.
 * The policy picks a window, the samples inside it yield feedback, and the current turn enters
 * through a separate shadow forecast. The forecast feeds the backlog, both feed the advisory
 * bridge, and the bridge feeds the bias guard, so the steps depend on their order. History lives
 * in the reports themselves: shadow signals and latencies written for one turn are read back from
 * the earlier reports on later ones.
 */
#include "memorycompiler/observer.h"

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"
#include "memorycompiler/compression_graphs.h"
#include "memorycompiler/ir.h"

namespace kestrune::memorycompiler::detail {
namespace {

constexpr std::string_view kPredictedOscillation = "predicted_observer_oscillation";

// Takes the newest w reports: with 12 reports and w = 5 it starts at index 7. The test for w <= 0
// must come before the casts, since a negative w would become a huge size_t.
std::vector<CausalSignalDynamics> laggedDynamicsSamples(const std::vector<CompressionReport>& earlier, int64_t w) {
  if (w <= 0) return {};
  size_t start = earlier.size() > static_cast<size_t>(w) ? earlier.size() - static_cast<size_t>(w) : 0;
  std::vector<CausalSignalDynamics> out;
  for (size_t i = start; i < earlier.size(); ++i) out.push_back(earlier[i].dynamics);
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> stringsNotIn(const std::vector<std::string>& list, const std::vector<std::string>& other) {
  std::vector<std::string> out;
  for (const std::string& s : list) {
    if (std::find(other.begin(), other.end(), s) == other.end()) out.push_back(s);
  }
  return out;
}

std::string varianceBand(double jitter) {
  if (jitter >= 0.6) return "high";
  if (jitter >= 0.25) return "medium";
  if (jitter > 0) return "low";
  return "none";
}

}  // namespace

// The cases are tried in order, unstable first. A stability score of 0 gets the default window of
// 6 instead of counting as unstable, unless o is at least 0.5. With s = 0.9 and o = 0.3 the
// "stable" case fails and the window falls through to "balanced", size 5.
AdaptiveLagWindow adaptiveObserverLagWindow(const controlPolicy& policy) {
  double s = policy.system_stability_score;
  double o = policy.oscillation_index;
  AdaptiveLagWindow w;
  if (o >= 0.5 || (s > 0 && s < 0.45)) {
    w = {10, "unstable", "", ""};
  } else if (s >= 0.85 && o < 0.2) {
    w = {3, "stable", "", ""};
  } else if (s >= 0.65) {
    w = {5, "balanced", "", ""};
  } else if (s > 0) {
    w = {8, "recovering", "", ""};
  } else {
    w = {6, "default", "", ""};
  }
  w.stability_band = scoreBand(s);
  w.oscillation_band = scoreBand(o);
  return w;
}

// The newest sample alone decides; if it is not over-regularized, older ones that were give no
// feedback.
std::vector<std::string> laggedFeedbackSignals(const std::vector<CausalSignalDynamics>& samples) {
  if (samples.empty() || !samples.back().over_regularized) return {};
  return canonicalLimited(concat(samples.back().amplified_signals, samples.back().entropy_spikes), 10);
}

// Share of neighbouring pairs in which the flag changed: on, off, off, on has 2 flips in 3 pairs,
// about 0.67. Fewer than two samples form no pair, and returning 0 early avoids dividing by zero.
double observerOscillationIndex(const std::vector<CausalSignalDynamics>& samples) {
  if (samples.size() < 2) return 0;
  size_t flips = 0;
  for (size_t i = 1; i < samples.size(); ++i) flips += samples[i].over_regularized != samples[i - 1].over_regularized;
  return roundScore(static_cast<double>(flips) / static_cast<double>(samples.size() - 1));
}

// Treats the current turn as the newest sample and keeps the last 10, dropping the oldest.
double predictiveObserverOscillationIndex(const std::vector<CausalSignalDynamics>& lagged,
                                          const CausalSignalDynamics& current) {
  std::vector<CausalSignalDynamics> all = lagged;
  all.push_back(current);
  if (all.size() > 10) all.erase(all.begin(), all.end() - 10);
  return observerOscillationIndex(all);
}

ShadowObserverReport shadowObserverReport(const std::vector<CausalSignalDynamics>& lagged,
                                          const CausalSignalDynamics& current) {
  double x = predictiveObserverOscillationIndex(lagged, current);
  std::vector<std::string> signals;
  // Signals are gathered for two separate reasons, so a forecast of flipping can raise a warning
  // even when the current turn is not over-regularized. One flip in two pairs gives 0.5, hence
  // "medium".
  if (current.over_regularized) signals = concat(current.amplified_signals, current.entropy_spikes);
  if (x >= 0.35) signals.emplace_back(kPredictedOscillation);
  ShadowObserverReport r;
  if (x >= 0.55) {
    r.warning_level = "high";
  } else if (x >= 0.35) {
    r.warning_level = "medium";
  } else if (current.over_regularized) {
    r.warning_level = "low";
  } else {
    r.warning_level = "none";
  }
  r.predicted_oscillation_index = x;
  r.observation_only_signals = canonicalLimited(signals, 10);
  r.feedback_signals_suppressed = !signals.empty();
  r.mode = "shadow_read_only";
  r.current_trace_observed = true;
  r.affects_execution = false;
  r.prediction_horizon = 1;
  r.execution_influence_suppressed = true;
  return r;
}

GlobalDampingEnvelope globalDampingEnvelope(const std::vector<CausalSignalDynamics>& samples,
                                            const std::vector<std::string>& feedback) {
  GlobalDampingEnvelope d;
  d.oscillation_index = observerOscillationIndex(samples);
  // Damping needs at least 4 samples, so a very short history cannot trigger it. Five samples with
  // 2 flips reach 2 / 4 = 0.5 and are damped, and the feedback goes to the suppressed list.
  if (samples.size() <= 3 || d.oscillation_index < 0.5) {
    d.state = feedback.empty() ? "passive" : "armed";
    d.factor = 1;
  } else {
    d.state = "damped";
    d.factor = 0.5;
    d.suppressed_signals = feedback;
  }
  return d;
}

TemporalSyncReport temporalSyncReport(int64_t lag, int64_t damping) {
  if (lag < 1) lag = 6;
  if (damping < 1) damping = 6;
  TemporalSyncReport r;
  r.clock = "causal_observation_window";
  r.lag_window = lag;
  r.damping_window = damping;
  r.normalized_window = std::max(lag, damping);
  // Dividing by the larger window keeps the index below 1, and both windows are at least 1 here,
  // so the divisor is not zero. A lag of 3 against 6 gives 0.5, which is still "bounded_desync"
  // because the test below is strict.
  r.desync_index = roundScore(static_cast<double>(std::llabs(lag - damping)) / static_cast<double>(r.normalized_window));
  if (r.desync_index > 0.5) {
    r.status = "desynchronized";
  } else if (r.desync_index > 0) {
    r.status = "bounded_desync";
  } else {
    r.status = "synchronized";
  }
  return r;
}

// Spread relative to the slowest turn: latencies of 100 and 400 give 300 / 400 = 0.75.
double physicalLatencyJitterIndex(const std::vector<int64_t>& latencies) {
  if (latencies.size() < 2) return 0;
  auto [lo, hi] = std::minmax_element(latencies.begin(), latencies.end());
  if (*hi <= 0) return 0;
  return roundScore(static_cast<double>(*hi - *lo) / static_cast<double>(*hi));
}

TemporalVarianceReport temporalVarianceReport(const std::vector<CompressionReport>& earlier, int64_t latency_ms,
                                              const TemporalSyncReport& sync) {
  std::vector<int64_t> latencies;
  // Nine earlier latencies plus the current one make at most 10 values. Reports without a positive
  // latency still use up a place among the nine.
  size_t start = earlier.size() > 9 ? earlier.size() - 9 : 0;
  for (size_t i = start; i < earlier.size(); ++i) {
    int64_t ms = earlier[i].observer_loop.temporal_variance.physical_latency_ms;
    if (ms > 0) latencies.push_back(ms);
  }
  if (latency_ms > 0) latencies.push_back(latency_ms);
  TemporalVarianceReport r;
  r.jitter_index = physicalLatencyJitterIndex(latencies);
  r.variance_band = varianceBand(r.jitter_index);
  r.mode = "dual_clock_visible";
  r.logical_clock = sync.clock;
  r.physical_clock = "execution_latency";
  r.physical_latency_ms = latency_ms;
  r.normalization = sync.status;
  r.variance_visible = true;
  return r;
}

// Lower ranks sort first. The exact name is tested before the substring, because it contains
// "oscillation" itself and would otherwise get rank 1.
int predictiveSignalPriority(const std::string& signal) {
  if (signal == kPredictedOscillation) return 0;
  if (strings::Contains(signal, "oscillation")) return 1;
  if (signal == "supported_outcome" || signal == "weakened_outcome") return 2;
  if (!signal.empty()) return 3;
  return 9;
}

std::vector<std::string> prioritizedPredictiveSignals(const std::vector<std::string>& signals, int n) {
  if (n <= 0) return {};
  std::vector<std::string> list = canonicalStrings(signals);
  // The stable sort keeps the order from canonicalStrings among signals of equal rank, so rank
  // alone reorders the list before the cut to n.
  std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    return predictiveSignalPriority(a) < predictiveSignalPriority(b);
  });
  return limitStrings(std::move(list), static_cast<size_t>(n));
}

PredictiveSignalBacklog predictiveSignalBacklog(const std::vector<CompressionReport>& earlier,
                                                const ShadowObserverReport& shadow) {
  // With 13 earlier reports the boundary is 3: reports 0 to 2 feed the stale pool and the last 10
  // feed the pending one.
  size_t boundary = earlier.size() > 10 ? earlier.size() - 10 : 0;
  std::vector<std::string> pending_pool;
  std::vector<std::string> stale_pool;
  for (size_t i = 0; i < earlier.size(); ++i) {
    const auto& signals = earlier[i].observer_loop.shadow_observer.observation_only_signals;
    std::vector<std::string>& pool = i < boundary ? stale_pool : pending_pool;
    pool.insert(pool.end(), signals.begin(), signals.end());
  }
  pending_pool.insert(pending_pool.end(), shadow.observation_only_signals.begin(),
                      shadow.observation_only_signals.end());
  PredictiveSignalBacklog b;
  b.mode = "bounded_decay";
  b.max_signals = 10;
  b.pending_signals = prioritizedPredictiveSignals(pending_pool, 10);
  // A signal already listed as pending is not listed as stale too.
  b.stale_signals = stringsNotIn(prioritizedPredictiveSignals(stale_pool, 10), b.pending_signals);
  b.pending_count = static_cast<int64_t>(b.pending_signals.size());
  b.stale_count = static_cast<int64_t>(b.stale_signals.size());
  return b;
}

PredictionActionBridge predictionActionBridge(const ShadowObserverReport& shadow,
                                              const PredictiveSignalBacklog& backlog) {
  PredictionActionBridge b;
  bool warns = !shadow.warning_level.empty() && shadow.warning_level != "none";
  // Without a warning the advisory list stays empty even if the backlog has pending signals, and
  // eligibility follows from that list.
  b.advisory_signals = warns ? prioritizedPredictiveSignals(backlog.pending_signals, 3) : std::vector<std::string>{};
  b.advisory_eligible = !b.advisory_signals.empty();
  b.mode = "bounded_advisory";
  b.max_advisories = 3;
  b.requires_explicit_promotion = true;
  b.affects_execution = false;
  b.feedback_bypass_blocked = true;
  b.backlog_resolved = backlog.stale_count > 0;
  return b;
}

PredictionBiasGuard predictionBiasGuard(const PredictionActionBridge& bridge, const controlPolicy& policy) {
  std::vector<std::string> checks = {"preserve_non_advisory_baseline", "block_implicit_execution_promotion"};
  // The risk level in the layer collapse report depends on this third check, since it tests for
  // three or more.
  if (bridge.advisory_eligible) checks.emplace_back("compare_advisory_counterfactual");
  PredictionBiasGuard g;
  g.counterfactual_checks = canonicalStrings(checks);
  if (!bridge.advisory_eligible) {
    g.drift_risk = "none";
  } else {
    g.drift_risk = policy.exploration_rate_percent <= 0 ? "medium" : "low";
  }
  g.planning_drift_blocked = bridge.feedback_bypass_blocked && !bridge.affects_execution;
  g.exploration_preserved = policy.exploration_rate_percent > 0;
  g.advisory_neutrality_enforced = !bridge.affects_execution;
  g.mode = "counterfactual_advisory_guard";
  return g;
}

// Rescues up to three stale signals from decay. The predicted oscillation is not a candidate, so
// once stale it goes to the decayed list.
LongTailSafetyReport longTailSafetyReport(const PredictiveSignalBacklog& backlog) {
  std::vector<std::string> candidates;
  for (const std::string& s : canonicalStrings(backlog.stale_signals)) {
    if (s != kPredictedOscillation) candidates.push_back(s);
  }
  LongTailSafetyReport r;
  r.protected_signals = prioritizedPredictiveSignals(candidates, 3);
  r.decayed_signals = limitStrings(stringsNotIn(backlog.stale_signals, r.protected_signals), 10);
  r.retained_signals = prioritizedPredictiveSignals(concat(backlog.pending_signals, r.protected_signals), 10);
  r.mode = "non_uniform_decay";
  r.retention_floor = 3;
  r.rare_signal_count = static_cast<int64_t>(r.protected_signals.size());
  r.long_tail_preserved = !r.protected_signals.empty();
  return r;
}

ObserverLoopReport observerLoopReport(const std::vector<CompressionReport>& earlier, int64_t latency_ms,
                                      const CausalSignalDynamics& current, const controlPolicy& policy) {
  ObserverLoopReport r;
  r.lag_window = adaptiveObserverLagWindow(policy);
  std::vector<CausalSignalDynamics> lagged = laggedDynamicsSamples(earlier, r.lag_window.size);
  r.lagged_samples = static_cast<int64_t>(lagged.size());
  std::vector<std::string> feedback = laggedFeedbackSignals(lagged);
  r.shadow_observer = shadowObserverReport(lagged, current);
  // Damping looks back at least 6 reports even when the lag window is 3 or 5, and the difference
  // between the two windows is what temporalSyncReport measures.
  int64_t damping_window = std::max<int64_t>(r.lag_window.size, 6);
  r.damping = globalDampingEnvelope(laggedDynamicsSamples(earlier, damping_window), feedback);
  r.temporal_sync = temporalSyncReport(r.lag_window.size, damping_window);
  r.signal_backlog = predictiveSignalBacklog(earlier, r.shadow_observer);
  r.advisory_bridge = predictionActionBridge(r.shadow_observer, r.signal_backlog);
  r.prediction_bias = predictionBiasGuard(r.advisory_bridge, policy);
  r.temporal_variance = temporalVarianceReport(earlier, latency_ms, r.temporal_sync);
  r.long_tail_safety = longTailSafetyReport(r.signal_backlog);
  r.timeline = "lagged";
  r.read_only_projection = true;
  r.current_trace_excluded = true;
  bool damped = r.damping.state == "damped";
  // Has to be read before feedback is moved on the next line. When damped, feedback_signals stays
  // empty and the damping section holds the signals instead.
  r.feedback_eligible = !feedback.empty() && !damped;
  if (!damped) r.feedback_signals = std::move(feedback);
  return r;
}

}  // namespace kestrune::memorycompiler::detail
