// Which messages of a transcript a compaction folds: the pinned prefix (system
// message, a small first request, earlier summaries) and the recent tail stay as
// they are; in the middle, kept messages (small user turns, error groups, marked
// messages) survive and the rest is folded into one summary.
//
//   CompactionBudget budget{window, recent_keep, tok_per_char, policy};
//   CompactionPlan plan = planCompaction(messages, 1, budget);
//   if (plan.ok) {
//     std::span region(messages.begin() + plan.start, messages.begin() + plan.end);
//     FoldPartition parts = partitionFold(region, keepIndexes(region, policy), budget);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "agent/options/agent.h"
#include "agent/transcript/storage_equal.h"
#include "provider/message.h"

namespace kestrune::agent {

inline constexpr std::string_view kCompactionSummaryTag = "<compaction-summary>";
inline constexpr int64_t kPinLimitTokens = 1500;
inline constexpr int64_t kTailBudgetTokens = 16384;

// A user message standing for folded history (a compaction summary or a phase receipt).
bool isCompactionSummary(const provider::Message& m);
// A tool result that reports an error or a refusal.
bool isErrorMessage(const provider::Message& m);
// A user message that begins with a keep mark ("[[keep]]", "[keep]", "<keep>", "<!-- keep -->").
bool isUserMarked(const provider::Message& m);
bool shouldKeepMessage(const provider::Message& m, KeepPolicy policy);

// Whether text, trimmed of white space and lower-cased, begins with one of prefixes
// (lower-case ASCII). Only the start of text is looked at.
bool trimmedLowerHasPrefix(std::string_view text, std::initializer_list<std::string_view> prefixes);

// The bytes a message costs the prompt: content plus each call's name and arguments.
int64_t messageBytes(const provider::Message& m);

// What planning needs of the agent.
struct CompactionBudget {
  int64_t context_window = 0;
  int64_t recent_keep = 2;
  double tok_per_char = 0.25;  // observed prompt tokens per transcript byte
  KeepPolicy keep_policy = 0;
};

// The largest user turn (in tokens) that stays verbatim: 1500, or 15% of a smaller window.
int64_t pinLimit(int64_t context_window);
bool pinnableUserTurn(const provider::Message& m, const CompactionBudget& budget);
size_t pinnedPrefixLen(const Messages& messages, const CompactionBudget& budget);
// Where the recent tail begins: the newest messages within the token budget, at least
// min_tail of them, never starting with tool results cut off from their call.
size_t tailStart(const Messages& messages, size_t start, int64_t budget, int64_t min_tail, double ratio);

struct CompactionPlan {
  size_t start = 0;  // first message of the middle region
  size_t end = 0;    // first message of the tail
  bool ok = false;   // the region holds at least the minimum fold size
};
CompactionPlan planCompaction(const Messages& messages, size_t min_fold, const CompactionBudget& budget);

// One keep flag per message of region: kept messages after the region's last summary,
// together with their whole tool-call groups.
std::vector<bool> keepIndexes(std::span<const provider::Message> region, KeepPolicy policy);
// Marks the assistant message at index (when it made calls) and its directly following results.
void keepToolCallGroup(std::span<const provider::Message> region, std::vector<bool>& keep, size_t index);

// Whether partitionFold keeps a message of the region (keep is its keep flag).
bool keptInFold(const provider::Message& m, bool keep, const CompactionBudget& budget);

struct FoldPartition {
  Messages kept;    // in transcript order
  Messages folded;  // in transcript order
};
FoldPartition partitionFold(std::span<const provider::Message> region, const std::vector<bool>& keep,
                            const CompactionBudget& budget);

// What a compaction of messages would fold, found without copying a message: the
// plan, and the number and token estimate of the folded messages, as planCompaction
// with minimum fold size 1 and partitionFold of its region give them.
struct FoldEstimate {
  CompactionPlan plan;
  size_t folded = 0;
  int64_t folded_tokens = 0;
};
FoldEstimate estimateFold(const Messages& messages, const CompactionBudget& budget);

}  // namespace kestrune::agent
