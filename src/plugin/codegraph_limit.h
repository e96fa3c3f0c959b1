// At most a few code-graph servers in the whole process: each opens many files, and
// one per tab would exhaust the descriptors. A stdio start takes a slot first.
#pragma once

#include <functional>

#include "base/error.h"

namespace kestrune::plugin {

inline constexpr int kCodeGraphCap = 4;

// Gives back the slot, on its first call only.
using ReleaseSlot = std::function<void()>;

// A slot, or the refusal naming how many run already.
Result<ReleaseSlot> acquireCodeGraphSlot();

// The slots held now; for tests.
int codeGraphSlotsInUse();

}  // namespace kestrune::plugin
