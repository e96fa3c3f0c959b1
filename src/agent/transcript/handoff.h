// The executor hand-off message a planner run leaves for the executor (the user's
// task, the plan, the executor's tools and fixed instructions), the readers that get
// the task and plan back, and the display texts of stored user messages and answers.
//
//   std::string msg = formatHandoff(task, plan, tool_context);
//   auto parsed = parseExecutorHandoff(msg);       // {task, plan, found}
//   std::string shown = UserPreviewText(msg);      // the task alone
#pragma once

#include <string>
#include <string_view>

namespace kestrune::agent {

inline constexpr std::string_view kHandoffHeader = "Kestrune executor handoff";

// The hand-off text. tool_summary is the executor's tool summary ("" for none).
// Section headers inside the task or plan are shifted by one blank so the text
// cannot end its own section early.
std::string formatHandoff(std::string_view task, std::string_view plan, std::string_view tool_summary);

struct ParsedHandoff {
  std::string task;
  std::string plan;
  bool found = false;
};
// The task and plan of a hand-off message (transient blocks stripped first).
ParsedHandoff parseExecutorHandoff(std::string_view content);

// The user's task of a hand-off text; any other text unchanged.
std::string HandoffTask(std::string_view text);

// Whether a text-only answer may end the executor's turn: the answer does not defer
// and the task or the plan needs no workspace action.
bool executorHandoffAllowsTextOnly(std::string_view content, std::string_view answer);

// What a stored user message shows: blocks stripped, a hand-off reduced to its task.
std::string UserPreviewText(std::string_view text);

// Answer text without "[goal:complete]"/"[goal:continue]" lines; a
// "[goal:blocked:reason]" line becomes "⚠️ Blocked: reason".
std::string StripGoalMarkers(std::string_view text);

}  // namespace kestrune::agent
