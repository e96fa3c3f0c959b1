// The context budget of an Agent: after each round the prompt size the model reported
// is compared with four shares of the context window. From the soft share the user is
// told once that the cached prefix is kept; from the snip share old bulky tool
// results are shortened; from the compact share they are elided and, when that is not
// enough, the middle of the transcript is folded into a model-written summary (a
// mechanical digest when the model cannot give one); the force share compacts even a
// small middle. The Agent's operations live in agent.h (maybeCompact, compact,
// CompactNow, SummarizeFrom, SummarizeUpTo); what they decide from is here.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kestrune::agent {

struct AgentSettings;

inline constexpr std::string_view kTriggerAuto = "auto";
inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::string_view kUsageSourceCompaction = "compaction";
// A compaction that would fold fewer estimated tokens is skipped unless forced.
inline constexpr int64_t kMinFoldTokens = 400;
inline constexpr std::chrono::seconds kSummaryTimeout{90};

// Each share of the context window, truncated to whole tokens; a prompt has reached a
// threshold when it is at least that large.
struct CompactionThresholds {
  int64_t soft = 0;
  int64_t snip = 0;
  int64_t compact = 0;
  int64_t force = 0;
};
CompactionThresholds compactionThresholds(const AgentSettings& settings);

}  // namespace kestrune::agent
