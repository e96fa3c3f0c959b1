// How a transcript shows a tool call without its full arguments and result: a
// one-line subject from the arguments, a short summary from the arguments or the
// result, a failed result cut to a preview, a successful one left for the page to
// fetch, and each task list as it stood after the steps completed later.
//
//   HistoryToolCall call = MakeHistoryToolCall(arguments, tool_call, result_text);
//   auto [content, archived, error] = HistoryToolResultContent(tool_message.content, true);
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/sessions/history_message.h"
#include "evidence/receipt.h"
#include "provider/message.h"

namespace kestrune::desktop {

inline constexpr size_t kHistoryToolPreviewBytes = 2000;
inline constexpr int64_t kHistoryToolSubjectBytes = 240;

// The trimmed text begins with "error:", "Error:", "[error" or "blocked:"; case
// matters, and an empty text is no failure.
bool HistoryToolResultFailed(std::string_view text);

// What a tool message shows: its text, whether the full result was left out, and the
// failure text (empty unless the result failed).
struct HistoryToolResult {
  std::string content;
  bool archived = false;
  std::string error;
  bool operator==(const HistoryToolResult&) const = default;
};
// With a call id the page can fetch the result, so only a failure is shown, as the
// preview of its trimmed text; without one the result is shown whole.
HistoryToolResult HistoryToolResultContent(std::string_view stored, bool has_call_id);

// The text when at most 2000 bytes, else its first 2000 bytes cut back to a character
// boundary, trimmed, with "\n..." appended.
std::string ClipHistoryToolPreview(std::string_view text);
// White space runs as single blanks, ends trimmed, then cut to width bytes at a
// character boundary: with "..." in the last three bytes when width is above 3.
std::string ClipSingleLine(std::string_view text, int64_t width);
// Lines of text, one trailing newline ignored; 0 for an empty text.
int64_t HistoryLineCount(std::string_view text);
// Lines that are not blank.
int64_t HistoryNonEmptyLineCount(std::string_view text);

// A call's one-line subject: its path, command, pattern, description, name or
// address, by tool; at most 240 bytes.
std::string HistoryToolSubject(std::string_view name, std::string_view arguments);
// A short summary from the arguments (edits, writes) or the result (lines, entries,
// matches, files); empty for a failed result and where no rule applies.
std::string HistoryToolSummary(std::string_view name, std::string_view arguments, std::string_view result);

// The transcript form of a call with the given arguments (which may differ from the
// call's own for a task list) and the content of its result ("" when it has none).
// Arguments are carried only for "todo_write" and for calls without an id.
HistoryToolCall MakeHistoryToolCall(std::string_view arguments, const provider::ToolCall& call,
                                    std::string_view result);

// Gives the latest call with that id its summary from result, unless it has one; the
// entries are searched from the last, the calls of each from the first.
void UpdateHistoryToolCallSummary(std::vector<HistoryMessage>& entries, std::string_view call_id,
                                  std::string_view result);

// The JSON arguments of each "todo_write" call, by call id, with the steps that later
// "complete_step" calls finished marked completed and the next pending one started.
std::map<std::string, std::string> HistoryTodoArgsWithCompleteSteps(const std::vector<provider::Message>& conversation);
// The same for the "todo_write" calls of messages [begin, end) only: the walk starts
// at begin (a list written earlier is no call of the window) and ends at the first
// list written at or after end, so a page costs its window and what follows it up to
// the next list, not the whole conversation.
std::map<std::string, std::string> HistoryTodoArgsWithCompleteSteps(const std::vector<provider::Message>& conversation,
                                                                    size_t begin, size_t end);
// The call ids of tool messages whose result is not a failure.
std::set<std::string> SuccessfulHistoryToolCallIDs(const std::vector<provider::Message>& conversation);
// {"todos": list}; false when it cannot be encoded.
bool TodoArgsJSON(const std::vector<evidence::TodoItem>& todos, std::string* out);
// Unless an item is in progress, the first pending one (an empty status counts) starts.
void PromoteNextHistoryTodo(std::vector<evidence::TodoItem>& todos);
// The trimmed status; "pending" when empty.
std::string TodoStatusForHistory(std::string_view status);

}  // namespace kestrune::desktop
