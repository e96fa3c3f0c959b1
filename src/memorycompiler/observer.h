// The lagged observer loop of the compression report: it samples the signal dynamics
// of earlier reports through a lag window sized by the control policy, predicts
// flipping of the over-regularised flag, damps feedback that flips too often, keeps a
// bounded backlog of observation-only signals with advisory and bias guards, and
// measures the jitter of the turns' latency. It is only recorded; nothing acts on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "memorycompiler/compression_records.h"
#include "memorycompiler/policy.h"

namespace kestrune::memorycompiler::detail {

// earlier: the state's reports before this turn's, oldest first.
ObserverLoopReport observerLoopReport(const std::vector<CompressionReport>& earlier, int64_t latency_ms,
                                      const CausalSignalDynamics& current, const controlPolicy& policy);

AdaptiveLagWindow adaptiveObserverLagWindow(const controlPolicy& policy);
std::vector<std::string> laggedFeedbackSignals(const std::vector<CausalSignalDynamics>& samples);
ShadowObserverReport shadowObserverReport(const std::vector<CausalSignalDynamics>& lagged,
                                          const CausalSignalDynamics& current);
double predictiveObserverOscillationIndex(const std::vector<CausalSignalDynamics>& lagged,
                                          const CausalSignalDynamics& current);
double observerOscillationIndex(const std::vector<CausalSignalDynamics>& samples);
GlobalDampingEnvelope globalDampingEnvelope(const std::vector<CausalSignalDynamics>& samples,
                                            const std::vector<std::string>& feedback);
TemporalSyncReport temporalSyncReport(int64_t lag_window, int64_t damping_window);
TemporalVarianceReport temporalVarianceReport(const std::vector<CompressionReport>& earlier, int64_t latency_ms,
                                              const TemporalSyncReport& sync);
double physicalLatencyJitterIndex(const std::vector<int64_t>& latencies);

PredictiveSignalBacklog predictiveSignalBacklog(const std::vector<CompressionReport>& earlier,
                                                const ShadowObserverReport& shadow);
PredictionActionBridge predictionActionBridge(const ShadowObserverReport& shadow,
                                              const PredictiveSignalBacklog& backlog);
PredictionBiasGuard predictionBiasGuard(const PredictionActionBridge& bridge, const controlPolicy& policy);
LongTailSafetyReport longTailSafetyReport(const PredictiveSignalBacklog& backlog);
std::vector<std::string> prioritizedPredictiveSignals(const std::vector<std::string>& signals, int n);
int predictiveSignalPriority(const std::string& signal);

}  // namespace kestrune::memorycompiler::detail
