/*
 * Turns a model's reply into a goal status, compares the reasons given for a block, and builds the
 * message that lists unfinished work. Parsing keeps a block reason's wording, cleaning strips its
 * ends, and normalising builds on cleaning to give the key by which two reasons are compared. The
 * functions keep no state between calls, so they can be used in any order.
 */
#include "control/goal_markers.h"

#include <utf8proc.h>

#include <array>

#include "base/strings.h"
#include "evidence/ledger.h"

namespace kestrune::control {
namespace {

constexpr std::string_view kBlockedPrefix = "[goal:blocked:";

// What a model wraps a reason in, in ASCII and full-width forms.
constexpr std::array<char32_t, 25> kReasonWrapping = {
    U' ',  U'\t', U'\r', U'\n', U':', U'：', U',', U'，', U'.', U'。', U';',  U'；', U'!',
    U'！', U'?',  U'？', U'-',  U'—', U'_',  U'[', U']',  U'(', U')',  U'（', U'）'};

bool IsReasonWrapping(char32_t r) {
  for (char32_t w : kReasonWrapping) {
    if (r == w) return true;
  }
  return false;
}

bool IsLetterOrDigit(char32_t r) {
  if (r < strings::kRuneSelf)
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  if (r == strings::kRuneError) return false;
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // Relies on utf8proc numbering its letter categories in one run from LU to LO. Combining marks
  // and numbers other than decimal digits fall outside, so they act as separators.
  return (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
         category == UTF8PROC_CATEGORY_ND;
}

}  // namespace

GoalMarker ParseGoalStatusMarker(std::string_view text) {
  std::string line;
  for (const auto& l : strings::Split(text, "\n")) {
    std::string_view trimmed = strings::TrimSpace(l);
    if (!trimmed.empty()) line = std::string(trimmed);
  }
  if (line.empty()) return {};
  std::string lower = strings::ToLower(line);
  if (lower == "[goal:complete]") return {std::string(kGoalComplete), "", true};
  if (lower == "[goal:continue]") return {std::string(kGoalRunning), "", true};
  // The prefix is matched on the line's own bytes, so the reason is cut where it begins.
  if (line.size() > kBlockedPrefix.size() &&
      strings::EqualFold(line.substr(0, kBlockedPrefix.size()), kBlockedPrefix) && line.ends_with(']')) {
    // The length test leaves at least one byte after the prefix and ends_with makes the last one
    // the bracket, so remove_suffix never meets an empty view.
    std::string_view inner = std::string_view(line).substr(kBlockedPrefix.size());
    inner.remove_suffix(1);
    return {std::string(kGoalBlocked), std::string(strings::TrimSpace(inner)), true};
  }
  return {};
}

std::string CleanGoalBlockReason(std::string_view reason) {
  return std::string(strings::TrimFunc(strings::TrimSpace(reason), IsReasonWrapping));
}

std::string NormalizeGoalBlockReason(std::string_view reason) {
  std::string lower = strings::ToLower(CleanGoalBlockReason(reason));
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < lower.size();) {
    strings::DecodedRune d = strings::DecodeRune(lower, i);
    if (IsLetterOrDigit(d.rune)) {
      // The blank is written only once another letter or digit turns up, so separators at either
      // end leave nothing: "--need_db!" gives "need db".
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(lower, i, d.size);
    } else {
      gap = true;
    }
    i += d.size;
  }
  return out;
}

// Reasons without a single letter or digit all normalise to the empty string, so "-" and "" count
// as the same block.
bool SameGoalBlock(std::string_view a, std::string_view b) {
  return NormalizeGoalBlockReason(a) == NormalizeGoalBlockReason(b);
}

std::string FormatIncompleteTodos(const std::vector<evidence::TodoItem>& todos, std::string_view extra) {
  std::vector<std::string> issues;
  if (auto open = evidence::IncompleteTodos(todos); !open.empty()) {
    std::string issue = "the following tasks are still incomplete:";
    for (const auto& item : open) {
      std::string status(strings::TrimSpace(item.status));
      issue += "\n  - " + item.content + " (" + (status.empty() ? "pending" : status) + ")";
    }
    issues.push_back(std::move(issue));
  }
  if (!extra.empty()) issues.emplace_back(extra);
  if (issues.empty()) return "";
  std::string out = "Goal signaled complete but issues remain:\n";
  for (const auto& issue : issues) out += "- " + issue + "\n";
  return out + "Fix or use todo_write/complete_step to mark done, then [goal:complete] again.";
}

bool ToolWasCalledLastTurn(const std::vector<provider::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // Tool results and other roles are passed over, so an assistant call followed by its tool
    // message still answers true.
    if (it->role == provider::kRoleAssistant) return !it->tool_calls.empty();
    if (it->role == provider::kRoleUser) return false;
  }
  return false;
}

}  // namespace kestrune::control
