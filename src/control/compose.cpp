/*
 * Builds the text blocks that go in front of a user turn and, on stored text, takes them off
 * again. The builders work from their arguments alone: hook items, a goal with its mode, a task
 * summary or the message list become one tagged block each. Host text that could contain a block's
 * closing tag is escaped on the goal, hook and error paths. StripComposePrefixes and
 * IsSyntheticUserMessage read the same tags and openings back, so a changed tag, prefix or
 * separator has to change on both sides, and older stored turns still carry the old form.
 */
#include "control/compose.h"

#include <algorithm>
#include <array>

#include "agent/transcript/transient_blocks.h"
#include "autoresearch/summary.h"
#include "base/format.h"
#include "base/strings.h"
#include "control/refs.h"
#include "control/refs_read.h"

namespace kestrune::control {
namespace {

constexpr size_t kHookContextBudget = 20000;  // code points, for all items together
constexpr size_t kHookContextItemLimit = 10000;
constexpr size_t kMaxConversationImages = 4;

// Openings of the user turns that the controller, the agent and compaction write on
// their own.
constexpr std::array<std::string_view, 16> kSyntheticPrefixes = {
    "<kestrune-recovery>",
    "Plan approved — plan mode is off",
    "Host final-answer readiness check failed",
    "Local completion gate reports the visible task is incomplete.",
    "You are already in the executor phase",
    "The previous assistant response was interrupted while a tool call",
    "The previous assistant response was interrupted during streaming",
    "The previous assistant response was interrupted before visible",
    "The previous assistant response finished without any visible answer",
    "<compaction-summary>",
    "Summary of the later conversation (compacted from here on):",
    "Summary of earlier conversation (compacted up to here):",
    "Continue pursuing the active goal.",
    "The agent signaled goal completion and all tasks are marked done.",
    "Goal signaled complete but issues remain:",
    "No tool calls in recent turns.",
};

// Compared with a goal that isAutoResearchGoal has already lowered, so an entry with a capital
// letter would never match.
const std::vector<std::string_view> kLongHorizonPhrases = {
    "持续",
    "长期",
    "彻底",
    "直到根因",
    "根因明确",
    "多轮",
    "不要原地打转",
    "别原地打转",
    "完整方案",
    "完整做成方案",
    "跑实验",
    "反复验证",
    "长期优化",
    "系统性研究",
    "持续研究",
    "持续排查",
    "持续推进",
    "长期跑",
    "long-horizon",
    "long horizon",
    "long-running",
    "keep researching",
    "keep working",
    "root cause",
    "until the root cause",
    "do not spin",
    "don't spin",
    "thoroughly",
    "systematically",
};

// A group counts once however many of its words occur. Words are found as substrings, not whole
// words, so a short new entry can widen its group a good deal.
const std::vector<std::vector<std::string_view>> kWorkPhaseGroups = {
    {"研究", "调研", "排查", "分析", "定位", "诊断", "research", "investigate", "diagnose", "analyze",
     "analysis"},
    {"实现", "修复", "改造", "开发", "重构", "implement", "build", "fix", "refactor"},
    {"验证", "测试", "复现", "联调", "benchmark", "verify", "validate", "test", "reproduce"},
    {"优化", "完善", "提升", "收敛", "optimize", "improve", "tune", "polish"},
    {"文档", "方案", "说明", "总结", "document", "docs", "writeup", "plan"},
    {"发布", "上线", "提交", "pull request", "publish", "ship", "deploy"},
};

// A closing tag inside host-supplied text gets a backslash after "<", so the text
// cannot end its block early.
std::string EscapeClosingTag(std::string_view text, std::string_view tag) {
  // For the tag active-goal, "</active-goal>" in the text becomes "<\/active-goal>".
  std::string close = "</" + std::string(tag) + ">";
  return strings::ReplaceAll(text, close, "<\\/" + std::string(tag) + ">");
}

// The first n code points of text.
std::string_view firstRunesView(std::string_view text, size_t n) {
  // i counts code points while pos counts bytes, so the cut never splits a character: with n = 1,
  // "éa" gives the two bytes of "é". An n past the end gives the whole text. The result points
  // into text and lives only as long as it.
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) pos += strings::DecodeRune(text, pos).size;
  return text.substr(0, pos);
}

// text without a leading prefix, with or without the blank line compose puts after it.
std::string_view CutPlanPrefix(std::string_view text, std::string_view prefix) {
  // The form with the blank line goes first; cutting the bare prefix first would leave the two
  // line breaks at the front of the rest.
  if (auto cut = strings::CutPrefix(text, std::string(prefix) + "\n\n"); cut.found) text = cut.rest;
  if (auto cut = strings::CutPrefix(text, prefix); cut.found) text = cut.rest;
  return text;
}

// text without a leading research runtime block and the white space after it.
std::string_view CutRuntimeBlock(std::string_view text) {
  constexpr std::string_view kClose = "</autoresearch-runtime>";
  std::string_view rest = strings::TrimLeft(text, " \t\r\n");
  if (!rest.starts_with("<autoresearch-runtime>")) return text;
  size_t end = rest.find(kClose);
  // An opening tag that is never closed is not taken for a block, so the text comes back whole,
  // with its leading white space.
  if (end == std::string_view::npos) return text;
  return strings::TrimLeft(rest.substr(end + kClose.size()), " \t\r\n");
}

}  // namespace

bool containsAnyGoalKeyword(std::string_view text, const std::vector<std::string_view>& words) {
  for (std::string_view word : words) {
    if (strings::Contains(text, word)) return true;
  }
  return false;
}

bool isAutoResearchGoal(std::string_view goal) {
  std::string text = strings::ToLower(strings::TrimSpace(goal));
  // A blank goal is never research, whatever the lists hold.
  if (text.empty()) return false;
  if (strings::Contains(text, ".kestrune/autoresearch/")) return true;
  if (containsAnyGoalKeyword(text, kLongHorizonPhrases)) return true;
  int groups = 0;
  for (const auto& group : kWorkPhaseGroups) groups += containsAnyGoalKeyword(text, group) ? 1 : 0;
  // "research and fix and test and document the cache" hits four groups and passes; "fix and test
  // the cache" hits two and does not.
  return groups > 3;
}

std::string activeGoalBlock(std::string_view goal, GoalResearchMode mode) {
  std::string text = EscapeClosingTag(strings::TrimSpace(goal), "active-goal");
  std::string out = "<active-goal>\n" + text + "\n\n" + std::string(kGoalModeInstruction);
  // kResearch adds the protocol without looking at the goal, kAuto lets the wording decide, and
  // any other mode leaves it out.
  bool research =
      mode == GoalResearchMode::kResearch || (mode == GoalResearchMode::kAuto && isAutoResearchGoal(text));
  if (research) out += "\n\n" + std::string(kAutoResearchProtocol);
  return out + "\n</active-goal>";
}

std::string StripComposePrefixes(std::string_view text) {
  // The goal and its research state follow the plan-mode prefix, so the transient
  // blocks are stripped again after it until nothing more comes off.
  std::string out(text);
  // With plan mode and a research goal on, the first pass removes the blocks ahead of the plan
  // prefix and then the prefix itself. Only then does the goal stand at the front, where the next
  // pass can reach it and the runtime block behind it.
  for (;;) {
    std::string stripped = agent::StripTransientUserBlocks(out);
    std::string_view rest = CutPlanPrefix(stripped, kPlanModePrefix);
    rest = CutPlanPrefix(rest, kReadOnlyPlanModePrefix);
    rest = CutRuntimeBlock(rest);
    // Comparing sizes is enough as long as each step only removes text; a step that rewrote text
    // at equal length would end the loop too early.
    if (rest.size() == out.size()) break;
    // rest points into stripped, which dies with this pass, so the remainder is copied out.
    out = std::string(rest);
  }
  return std::string(strings::TrimSpace(out));
}

bool IsSyntheticUserMessage(std::string_view text) {
  // Host-written turns are stored with language blocks in front, which would hide the opening. The
  // stripped string is kept in a local because rest points into it.
  std::string stripped = agent::StripTransientUserBlocks(text);
  std::string_view rest = strings::TrimSpace(stripped);
  for (std::string_view prefix : kSyntheticPrefixes) {
    // Only the start counts, and case matters, so a user who quotes one of these openings later in
    // a message is still taken as the user.
    if (rest.starts_with(prefix)) return true;
  }
  return false;
}

namespace detail {

std::string hookContextBlock(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  std::string out = "<hook-context event=\"SessionStart\">\n";
  ptrdiff_t budget = kHookContextBudget;
  for (size_t i = 0; i < items.size(); ++i) {
    // Checked before an item is added, so the note appears only when something is really left out.
    // With four items and the budget used up at i = 3, it reports 4 - 3 = 1.
    if (budget <= 0) {
      out += Sprintf("[truncated: omitted %d additional hook context item(s)]\n", items.size() - i);
      break;
    }
    // The item limit applies first, then what is left of the shared budget. Items of 12000, 9000
    // and 5000 code points show 10000, 9000 and 1000.
    std::string_view item = firstRunesView(items[i], kHookContextItemLimit);
    item = firstRunesView(item, static_cast<size_t>(budget));
    if (i > 0) out += "\n---\n";
    out += EscapeClosingTag(item, "hook-context") + "\n";
    // Compares the unescaped cut with the original; the escaped text is longer and would give the
    // wrong answer.
    if (item.size() < items[i].size()) out += "[truncated]\n";
    // Charges the item as cut, before escaping; separators and truncation notes are not charged.
    budget -= static_cast<ptrdiff_t>(strings::RuneCount(item));
  }
  return out + "</hook-context>";
}

std::string autoResearchRuntimeBlockFor(std::string_view task_id,
                                        const Result<autoresearch::Summary>& summary) {
  constexpr std::string_view kTag = "autoresearch-runtime";
  // A failed read still gives a block, so the model learns that the state is unreadable instead of
  // seeing no research state at all.
  if (!summary) {
    return "<autoresearch-runtime>\nstatus: invalid\nerror: " +
           EscapeClosingTag(summary.error().Text(), kTag) + "\n</autoresearch-runtime>";
  }
  const autoresearch::Summary& s = *summary;
  std::string out = "<autoresearch-runtime>\n";
  out += "task_id: " + std::string(task_id) + "\n";
  out += "status: " + s.status + "\n";
  out += Sprintf("iteration: %d\n", s.iteration);
  out += "current_direction: " + s.current_direction + "\n";
  out += Sprintf("stale_count: %d\npivot_count: %d\n", s.stale_count, s.pivot_count);
  out += std::string("pivot_required: ") + (s.pivot_required ? "true" : "false") + "\n";
  out += Sprintf("open_success_criteria: %d\n", s.open_criteria.size());
  // Line breaks in a description become spaces so that each criterion stays one list line.
  for (const auto& c : s.open_criteria)
    out += "- " + c.id + ": " + strings::ReplaceAll(c.description, "\n", " ") + "\n";
  if (!s.blocker.empty()) out += "blocker: " + s.blocker + "\n";
  out += "next_required_action: " + s.next_required_action + "\n";
  return out + "</autoresearch-runtime>";
}

std::vector<std::string> latestGeneratedImages(const std::vector<provider::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->images.empty()) continue;
    // Going from newest to oldest, a user message with images is reached before any older
    // assistant one and ends the search.
    if (it->role == provider::kRoleUser) return {};
    if (it->role != provider::kRoleAssistant) continue;
    std::vector<std::string> out;
    for (const auto& image : it->images) {
      std::string ref(strings::TrimSpace(image));
      if (!isAttachmentRef(ref) || !isImageAttachmentRef(ref)) continue;
      out.push_back(std::move(ref));
      // Counted after the filter, so a reference that is no attachment image does not use up one
      // of the four places.
      if (out.size() == kMaxConversationImages) break;
    }
    // The newest assistant message with images decides alone: if none of its images qualify, the
    // result is empty and older messages are not tried.
    return out;
  }
  return {};
}

std::string conversationImagesBlock(std::string_view text, const std::vector<std::string>& images) {
  std::vector<std::string> named = parseRefTokens(text);
  std::string list;
  for (const auto& path : images) {
    // The images were already limited to four, so leaving out a named one shortens the list and
    // does not bring in a fifth.
    if (std::find(named.begin(), named.end(), path) != named.end()) continue;
    list += "- @" + path + "\n";
  }
  if (list.empty()) return std::string(text);
  return "<conversation-images>\nThese image files were generated by an earlier assistant response in this "
         "same "
         "conversation. Treat them as available conversation context; inspect the attached image input when "
         "vision is supported, or use the workspace reference with an image-capable tool.\n" +
         list + "</conversation-images>\n\n" + std::string(text);
}

}  // namespace detail

}  // namespace kestrune::control
