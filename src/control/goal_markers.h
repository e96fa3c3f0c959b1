// The model-facing words of goal mode: the status marker a goal-mode reply ends with,
// the block reasons it gives, and the message that sends a completion claim back
// while work is still open. All pure, so the goal machine and its tests share them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "evidence/receipt.h"
#include "provider/message.h"

namespace kestrune::control {

inline constexpr std::string_view kGoalRunning = "running";
inline constexpr std::string_view kGoalComplete = "complete";
inline constexpr std::string_view kGoalBlocked = "blocked";
inline constexpr std::string_view kGoalStopped = "stopped";

struct GoalMarker {
  std::string status;  // "complete", "running" (continue) or "blocked"
  std::string reason;  // of a blocked marker, trimmed, letter case kept
  bool found = false;
};

// Only the last non-blank line of text counts; letter case does not.
GoalMarker ParseGoalStatusMarker(std::string_view text);

// Trimmed of white space and of the punctuation and brackets a model wraps a reason in.
std::string CleanGoalBlockReason(std::string_view reason);
// Lower-cased letters and digits of any script, every other run one blank.
std::string NormalizeGoalBlockReason(std::string_view reason);
bool SameGoalBlock(std::string_view a, std::string_view b);

// Empty when no todo is open and extra is empty; otherwise the message that asks the
// agent to finish or mark the open work before claiming completion again.
std::string FormatIncompleteTodos(const std::vector<evidence::TodoItem>& todos, std::string_view extra);

// Whether the newest assistant message carries tool calls; a user message reached
// first, or none at all, says no.
bool ToolWasCalledLastTurn(const std::vector<provider::Message>& messages);

}  // namespace kestrune::control
