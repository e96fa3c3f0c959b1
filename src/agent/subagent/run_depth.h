// How deep a sub-agent runs below the top-level agent. The depth travels in each tool
// call's context (WithSubagentDepth and SubagentDepthFromContext of
// agent/gate_chain.h): the top-level agent runs at 0, its sub-agents at 1, and so on.
#pragma once

#include <cstdint>

namespace kestrune::agent {

// The delegation depth limit as it is enforced: a limit of 0 or less counts as 1.
inline int64_t NormalizeMaxSubagentDepth(int64_t limit) { return limit <= 0 ? 1 : limit; }

}  // namespace kestrune::agent
