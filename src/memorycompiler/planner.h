// Planning one turn from the learned state: drift control and the control policy,
// then constraints, risk notes, memory references, the ranked strategies, the
// selection and its steps, returned as a canonical PlannerIR with the policy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"
#include "memorycompiler/ir.h"
#include "memorycompiler/policy.h"
#include "memorycompiler/records.h"
#include "provider/message.h"

namespace kestrune::memorycompiler::detail {

struct PlannedIR {
  PlannerIR ir;
  controlPolicy policy;
  int64_t high_signal_nodes = 0;  // after drift control demoted the stale ones
};

PlannedIR buildIRWithPolicy(std::string_view goal, std::string_view source_event, const State& state, const Time& now);

// At most 5 citations for the IR's non-evidence memory references, constraints and
// risk notes.
std::vector<provider::MemoryCitation> memoryCitationsForIR(const PlannerIR& ir);

struct noisyRefCount {
  std::string ref;
  int64_t count = 0;
};
// Count descending, then text ascending.
std::vector<noisyRefCount> sortedNoisyRefs(const std::map<std::string, int64_t>& refs);

std::string influenceForNode(const MemoryNode& node);
std::vector<Step> strategyPlan(const std::vector<Strategy>& strategies, std::string_view id);

}  // namespace kestrune::memorycompiler::detail
