// The end of a memory-compiler turn: completing the trace (outcome, cost, IR check,
// causal edges to the outcome, scores) and the learning pass that, under the
// directory's mutex, folds it into the state and writes the three logs and the state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "memorycompiler/records.h"

namespace kestrune::memorycompiler {
class Runtime;
}

namespace kestrune::memorycompiler::detail {

// "failure" on an error; otherwise the last tool call that is neither nameless nor a
// plan-mode refusal decides between "partial_success" and "success".
std::string outcomeFor(const std::vector<ToolRecord>& records, const Error& err);
bool isPlanModeBlockedToolRecord(const ToolRecord& r);
double efficiencyScore(const std::vector<ToolRecord>& records, const Time& start, const Time& end);
CostMetrics finishCostMetrics(CostMetrics cost, const std::vector<ToolRecord>& records, const Time& start,
                              const Time& end);
double memoryEffectiveness(const ExecutionTrace& trace);
double baselineScore(const std::vector<Strategy>& strategies, std::string_view id);

struct SplitTrace {
  ExecutionTrace execution;
  std::optional<LearningTrace> learning;
  std::optional<ExecutionTrace> debug;
};
SplitTrace splitTrace(bool debug, const ExecutionTrace& trace, const SystemLearning& learning, const Time& now);
bool debugTraceEnabled();

// Learns from a completed trace and writes the logs and the state; errors of the
// writes are logged and otherwise ignored. A state file that exists but could not be
// read is left as it is.
void writeTraceAndLearn(Runtime& rt, std::string_view strategy_id, ExecutionTrace trace);

}  // namespace kestrune::memorycompiler::detail
