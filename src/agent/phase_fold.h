// Completed-phase folding: once an agent working through a plan has had at least two
// steps signed off with complete_step, the read-only tool-call groups (reads,
// searches, listings) up to the second-to-last sign-off are replaced by one user
// message listing the receipts of the steps completed there. The user's messages, the
// sign-offs, task-list updates and every group that changed something stay verbatim.
// No model is asked; any doubt about the transcript's shape means no fold.
//
//   auto plan = planCompletedPhaseFold(messages, registry, kPhaseFoldMinSavingTokens);
//   if (plan) auto folded = applyCompletedPhaseFold(messages, plan->start, plan->end,
//                                                   plan->folded, plan->kept, plan->receipt_text);
//
// The Agent's entry points are maybeFoldCompletedPhase and usageAfterPhaseFold (agent.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/transcript/storage_equal.h"
#include "base/error.h"
#include "provider/message.h"

namespace kestrune::tool {
class Registry;
}

namespace kestrune::agent {

inline constexpr std::string_view kTriggerCompletedStep = "completed_step";
inline constexpr std::string_view kCompleteStepTool = "complete_step";
inline constexpr std::string_view kTodoWriteTool = "todo_write";
inline constexpr int64_t kPhaseFoldMinSavingTokens = 2000;

// An assistant message with tool calls and its directly following results.
struct completedToolGroup {
  size_t start = 0;  // the assistant message
  size_t end = 0;    // just after its last result
  std::vector<provider::ToolCall> calls;
  std::map<std::string, std::string, std::less<>> results;  // content by tool-call id
};

struct completedPhaseEvidence {
  std::string kind;  // "diff", "files", "manual" or "verification"
  std::string summary;
  std::string command;
  std::vector<std::string> paths;
};

struct completedPhaseReceipt {
  std::string step;  // the step index's decimal form when the index is positive
  int64_t step_index = 0;
  std::string result;
  std::vector<completedPhaseEvidence> evidence;
  std::string notes;
};

struct completedBoundary {
  completedToolGroup group;
  completedPhaseReceipt receipt;
};

struct indexedMessage {
  size_t index = 0;
  provider::Message message;

  bool operator==(const indexedMessage&) const = default;
};

struct completedPhaseFoldPlan {
  size_t start = 0;
  size_t end = 0;  // exclusive
  Messages folded;
  std::vector<indexedMessage> kept;
  std::string receipt_text;
};

struct completedToolGroups {
  std::vector<completedToolGroup> groups;
  std::map<size_t, size_t> by_start;  // group start -> position in groups
};
// Fails on any malformed call structure ("orphan tool result at 3", "dangling tool
// call group at 5", ...).
Result<completedToolGroups> scanCompletedToolGroups(const Messages& messages);
// The groups holding a valid sign-off with their receipts; nullopt when any sign-off
// is doubtful (two in one group, an error result, no "signed off", a bad receipt).
std::optional<std::vector<completedBoundary>> completedBoundaries(
    const std::vector<completedToolGroup>& groups);
std::optional<completedPhaseReceipt> parseCompletedPhaseReceipt(std::string_view args);

struct GroupFoldability {
  bool foldable = false;
  bool veto = false;  // no fold anywhere this time
};
GroupFoldability completedGroupFoldable(const completedToolGroup& group, const tool::Registry& registry);

// Begins (trimmed, any case) with "error:", "blocked:" or "cancelled:".
bool completedResultHasError(std::string_view result);
// The turn loop's re-prompt after an interrupted or empty answer.
bool isCompletedPhaseRecoveryGuidance(const provider::Message& m);
// Some message carries one checkpoint stamp without the other.
bool hasUnresolvedPhaseFoldAssociation(const Messages& messages);
std::vector<std::string> sortedUniqueNonEmpty(const std::vector<std::string>& values);
std::string renderCompletedPhaseReceipt(const std::vector<completedPhaseReceipt>& receipts);

// The fold worth doing now, or nullopt.
std::optional<completedPhaseFoldPlan> planCompletedPhaseFold(const Messages& messages,
                                                             const tool::Registry* registry,
                                                             int64_t min_saving_tokens);
// The folded transcript, or nullopt when the plan does not match messages exactly.
std::optional<Messages> applyCompletedPhaseFold(const Messages& messages, size_t start, size_t end,
                                                const Messages& folded,
                                                const std::vector<indexedMessage>& kept,
                                                std::string_view receipt_text);
provider::Message completedPhaseReceiptMessage(std::string_view receipt_text);

}  // namespace kestrune::agent
