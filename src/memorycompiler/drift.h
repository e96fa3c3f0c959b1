// Drift control: keeps the learned state from hardening around overused strategies,
// stale memory and contradicting tool results. It demotes stale nodes to "NOISE" and
// links contradicting tool-result nodes with "contradicts" edges, and reports what it
// found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"
#include "memorycompiler/records.h"

namespace kestrune::memorycompiler::detail {

struct DriftResult {
  State state;
  DriftReport report;
};

DriftResult applyDriftControl(const Time& now, std::string_view trace_id, State state);

struct MemoryConflicts {
  std::vector<std::string> conflicts;
  std::vector<MemoryEdge> edges;
};
// At most 25 contradicting pairs, first node before second in list order.
MemoryConflicts detectMemoryConflicts(const std::vector<MemoryNode>& nodes);
bool factsContradict(const MemoryNode& a, const MemoryNode& b);

struct Polarity {
  std::string subject;
  bool positive = false;
  bool found = false;
};
// "<tool> succeeded" is positive, "<tool> failed: ..." negative, about <tool>.
Polarity toolResultPolarity(std::string_view content);

// The report's entries as risk notes, at most 6.
std::vector<std::string> driftRiskNotes(const DriftReport& report);

}  // namespace kestrune::memorycompiler::detail
