// The last section of the compression report: which of the report's layers carry
// content, where two layers say the same thing, and which abstractions could fold
// them. Recorded only; it never influences a turn.
#pragma once

#include <string>
#include <vector>

#include "memorycompiler/compression_records.h"

namespace kestrune::memorycompiler::detail {

LayerCollapseReport layerCollapseReport(const CausalGraphCompression& causal, const ControlGraphCompression& control,
                                        const MemoryGraphCompression& memory, const CrossGraphAlignment& alignment,
                                        const CausalSignalDynamics& dynamics, const ObserverLoopReport& observer);

}  // namespace kestrune::memorycompiler::detail
