// The shape of a turn's causal relation counts: how steeply one relation dominates
// (hierarchy gradient), how evenly they spread (normalised entropy), and, when the
// spread is even with nothing standing out, the amplified and rare signals.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "memorycompiler/compression_records.h"

namespace kestrune::memorycompiler::detail {

CausalSignalDynamics causalSignalDynamics(const CausalGraphCompression& causal, const CrossGraphAlignment& alignment);
double causalHierarchyGradient(const Counts& counts);
double causalSignalEntropy(const Counts& counts);
std::vector<std::string> amplifiedCausalSignals(const CausalGraphCompression& causal);
std::vector<std::string> entropySpikeSignals(const CausalGraphCompression& causal);
// Up to n relations by count, higher first when dominant, lower first otherwise; ties
// by name.
std::vector<std::string> sortedCausalRelations(const Counts& counts, int n, bool dominant);

}  // namespace kestrune::memorycompiler::detail
