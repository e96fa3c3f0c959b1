/*
 * Splits a transcript into a pinned prefix, a middle region and a recent tail, then decides
 * message by message what in the middle survives. planCompaction takes the prefix from
 * pinnedPrefixLen and, when a window is known, the tail from tailStart. keepIndexes then flags
 * messages of the middle, and keptInFold joins each flag with the summary and size tests.
 * partitionFold and estimateFold both ask keptInFold, so the copy and the estimate cannot disagree
 * on a message. Nothing is remembered between calls: results depend on the arguments alone.
 */
#include "agent/compaction_plan.h"

#include <algorithm>

#include "agent/token_estimate.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace {

// Enough of any text to decide a short prefix, even when upper-case letters of other
// scripts fold to ASCII.
constexpr size_t kPrefixWindow = 64;

// The product is cut to a whole number for each message, not for the sum: at 0.25 a 603-byte
// message counts 150 tokens and a 3-byte one counts 0.
int64_t scaledTokens(const provider::Message& m, double ratio) {
  return static_cast<int64_t>(static_cast<double>(messageBytes(m)) * ratio);
}

bool callsInclude(const provider::Message& m, std::string_view id) {
  return std::any_of(m.tool_calls.begin(), m.tool_calls.end(),
                     [&](const provider::ToolCall& c) { return c.id == id; });
}

}  // namespace

// Whether text begins with prefix (lower-case ASCII) in any ASCII case.
bool hasPrefixFoldASCII(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool trimmedLowerHasPrefix(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  // White space goes first, so a long indent cannot push the prefix out of the window.
  std::string_view trimmed = strings::TrimLeftFunc(text, strings::IsSpace);
  std::string_view window = trimmed.substr(0, std::min(trimmed.size(), kPrefixWindow));
  // Where the bytes a prefix is compared with are ASCII, they lower-case byte for
  // byte and nothing before them changes length, so no copy is needed: every round
  // asks this of most messages of the transcript.
  size_t longest = 0;
  for (std::string_view p : prefixes) longest = std::max(longest, p.size());
  const std::string_view compared = window.substr(0, std::min(window.size(), longest));
  // Only the bytes a prefix can reach matter here: with "error:" and "blocked:" that is the first
  // 8, so later non-ASCII text still takes the path without a copy.
  if (std::all_of(compared.begin(), compared.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view p) { return hasPrefixFoldASCII(window, p); });
  }
  // A letter of up to three bytes can fold to one ASCII byte, so the 13 bytes of "<!-- keep -->"
  // may come from as many as 39 bytes of text, still inside the 64-byte window.
  std::string head = strings::ToLower(window);
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return strings::HasPrefix(head, p); });
}

bool isCompactionSummary(const provider::Message& m) {
  if (m.role != provider::kRoleUser) return false;
  // Unlike the keep marks, the tag is compared in its exact case, and only these four characters
  // are skipped before it.
  return strings::HasPrefix(strings::TrimLeft(m.content, "\n\r\t "), kCompactionSummaryTag);
}

bool isErrorMessage(const provider::Message& m) {
  return m.role == provider::kRoleTool && trimmedLowerHasPrefix(m.content, {"error:", "blocked:"});
}

bool isUserMarked(const provider::Message& m) {
  return m.role == provider::kRoleUser &&
         trimmedLowerHasPrefix(m.content, {"[[keep]]", "[keep]", "<keep>", "<!-- keep -->"});
}

bool shouldKeepMessage(const provider::Message& m, KeepPolicy policy) {
  // Each rule needs its own policy bit, so policy 0 keeps nothing here.
  return ((policy & kKeepErrors) != 0 && isErrorMessage(m)) ||
         ((policy & kKeepUserMarked) != 0 && isUserMarked(m));
}

int64_t messageBytes(const provider::Message& m) {
  auto bytes = static_cast<int64_t>(m.content.size());
  for (const auto& c : m.tool_calls) bytes += static_cast<int64_t>(c.name.size() + c.arguments.size());
  return bytes;
}

// The 15% share decides below a window of 10000: a window of 1000 gives 150. An unknown window
// (zero or negative) gets the full 1500.
int64_t pinLimit(int64_t context_window) {
  if (context_window < 1) return kPinLimitTokens;
  return std::min(kPinLimitTokens, static_cast<int64_t>(static_cast<double>(context_window) * 0.15));
}

bool pinnableUserTurn(const provider::Message& m, const CompactionBudget& budget) {
  // The limit is inclusive, and the role is not looked at: callers check for a user message
  // themselves.
  return scaledTokens(m, budget.tok_per_char) <= pinLimit(budget.context_window);
}

// The order is fixed: at most one system message, at most one request, then a run of summaries. A
// first request that is too large ends the prefix, so it lies in the middle region.
size_t pinnedPrefixLen(const Messages& messages, const CompactionBudget& budget) {
  size_t start = 0;
  if (start < messages.size() && messages[start].role == provider::kRoleSystem) ++start;
  if (start < messages.size() && messages[start].role == provider::kRoleUser &&
      !isCompactionSummary(messages[start]) && pinnableUserTurn(messages[start], budget)) {
    ++start;
  }
  while (start < messages.size() && isCompactionSummary(messages[start])) ++start;
  return start;
}

size_t tailStart(const Messages& messages, size_t start, int64_t budget, int64_t min_tail, double ratio) {
  auto n = static_cast<int64_t>(messages.size());
  auto first = static_cast<int64_t>(start);
  int64_t sum = 0;
  int64_t i = n - 1;
  // Walks from the newest message back and ends before start, so the message at start is never
  // added by this loop.
  for (; i > first; --i) {
    int64_t tokens = scaledTokens(messages[static_cast<size_t>(i)], ratio);
    // n - 1 - i is the number of messages already taken. Until it reaches min_tail the budget is
    // ignored, so even a huge newest message stays in the tail.
    if (n - 1 - i >= min_tail && sum + tokens > budget) break;
    sum += tokens;
  }
  // The loop ended on a message it did not take, so the tail begins one after it. It may then move
  // back over tool results to their call, beyond the budget; the check against n avoids a read
  // past the end.
  int64_t tail = i + 1;
  while (tail > first && tail < n && messages[static_cast<size_t>(tail)].role == provider::kRoleTool) --tail;
  return static_cast<size_t>(std::max(tail, first));
}

CompactionPlan planCompaction(const Messages& messages, size_t min_fold, const CompactionBudget& budget) {
  CompactionPlan plan;
  plan.start = pinnedPrefixLen(messages, budget);
  int64_t min_tail = std::max<int64_t>(budget.recent_keep, 2);
  auto start = static_cast<int64_t>(plan.start);
  int64_t end = 0;
  if (budget.context_window > 0) {
    // Half the window, capped from 32768 tokens on: a window of 600 leaves 300 tokens for the
    // tail.
    int64_t tokens =
        std::min(static_cast<int64_t>(static_cast<double>(budget.context_window) * 0.5), kTailBudgetTokens);
    end = static_cast<int64_t>(tailStart(messages, plan.start, tokens, min_tail, budget.tok_per_char));
  } else {
    end = static_cast<int64_t>(messages.size()) - min_tail;
    while (end > start && messages[static_cast<size_t>(end)].role == provider::kRoleTool) --end;
  }
  // With one message and a minimum tail of 2, end is -1. Raising it to start makes the region
  // empty and keeps the unsigned subtraction below from wrapping round.
  plan.end = static_cast<size_t>(std::max(end, start));
  plan.ok = plan.end - plan.start >= min_fold;
  return plan;
}

void keepToolCallGroup(std::span<const provider::Message> region, std::vector<bool>& keep, size_t index) {
  const provider::Message& m = region[index];
  if (m.role != provider::kRoleAssistant || m.tool_calls.empty()) return;
  keep[index] = true;
  // The first message that is not a tool result ends the group; a result with a foreign id is
  // passed over without ending it.
  for (size_t j = index + 1; j < region.size() && region[j].role == provider::kRoleTool; ++j) {
    if (callsInclude(m, region[j].tool_call_id)) keep[j] = true;
  }
}

std::vector<bool> keepIndexes(std::span<const provider::Message> region, KeepPolicy policy) {
  std::vector<bool> keep(region.size(), false);
  size_t first = 0;
  for (size_t i = region.size(); i > 0; --i) {
    if (isCompactionSummary(region[i - 1])) {
      // i is one past the summary found, so flags are only given to messages after it.
      first = i;
      break;
    }
  }
  for (size_t i = first; i < region.size(); ++i) keep[i] = shouldKeepMessage(region[i], policy);
  // The second pass widens single flags to groups. A call or a result left without its counterpart
  // would break the pairing in the transcript, so one kept error brings in its call and the
  // sibling results.
  for (size_t i = 0; i < region.size(); ++i) {
    if (!keep[i]) continue;
    if (region[i].role == provider::kRoleAssistant) {
      keepToolCallGroup(region, keep, i);
    } else if (region[i].role == provider::kRoleTool) {
      // The nearest earlier call with this id wins. When there is none, the result stays flagged
      // alone.
      for (size_t j = i; j > 0; --j) {
        const provider::Message& candidate = region[j - 1];
        if (candidate.role == provider::kRoleAssistant && callsInclude(candidate, region[i].tool_call_id)) {
          keepToolCallGroup(region, keep, j - 1);
          break;
        }
      }
    }
  }
  return keep;
}

bool keptInFold(const provider::Message& m, bool keep, const CompactionBudget& budget) {
  return keep || isCompactionSummary(m) || (m.role == provider::kRoleUser && pinnableUserTurn(m, budget));
}

// keep must hold a flag for each message of region, as keepIndexes returns it; the flags are read
// by the same index.
FoldPartition partitionFold(std::span<const provider::Message> region, const std::vector<bool>& keep,
                            const CompactionBudget& budget) {
  FoldPartition parts;
  for (size_t i = 0; i < region.size(); ++i) {
    (keptInFold(region[i], keep[i], budget) ? parts.kept : parts.folded).push_back(region[i]);
  }
  return parts;
}

FoldEstimate estimateFold(const Messages& messages, const CompactionBudget& budget) {
  FoldEstimate out;
  out.plan = planCompaction(messages, 1, budget);
  if (!out.plan.ok) return out;
  // The span looks into messages without a copy, so messages must stay unchanged while it is in
  // use.
  std::span<const provider::Message> region(messages.data() + out.plan.start, out.plan.end - out.plan.start);
  std::vector<bool> keep = keepIndexes(region, budget.keep_policy);
  for (size_t i = 0; i < region.size(); ++i) {
    if (keptInFold(region[i], keep[i], budget)) continue;
    ++out.folded;
    // This count comes from estimateMessageTokens, not from the budget's tokens per byte that
    // placed the plan's borders.
    out.folded_tokens += estimateMessageTokens(region[i]);
  }
  return out;
}

}  // namespace kestrune::agent
