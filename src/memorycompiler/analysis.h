// What a finished trace teaches: repeated tool errors, failed or successful strategies
// and memories, drift from the planner IR and an over-long execution become a
// SystemLearning; its noise patterns are counted.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"
#include "memorycompiler/records.h"

namespace kestrune::memorycompiler::detail {

SystemLearning analyzeTrace(std::string_view strategy_id, const ExecutionTrace& trace, const Time& now);

// Whether an error line is the compiler's own feedback (the plan-mode refusal, the IR
// overhead notice) rather than a real tool error.
bool isCompilerFeedbackNoise(std::string_view text);

std::vector<std::string> dedupeStrings(const std::vector<std::string>& in);
SystemLearning dedupeLearning(SystemLearning learning);
// Any of the five lists is non-empty.
bool hasLearning(const SystemLearning& learning);

// 0.7 / 0.4 / 0.1 by outcome, plus 0.2 x efficiency and 0.1 x memory effectiveness,
// minus 0.2 x the error share of the tool calls, held within 0..1.
double traceQualityScore(const ExecutionTrace& trace);

void updateNoisyRefs(std::map<std::string, int64_t>& counts, const SystemLearning& learning);

}  // namespace kestrune::memorycompiler::detail
