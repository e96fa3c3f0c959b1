// The display form of a transcript message as the page shows it (a reply with its
// tool calls, a tool result, a notice or a phase), and the small text rules used
// when one is built: clipping a tool preview, reading a result as a failure, and a
// tool call's one-line subject and summary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "provider/message.h"

namespace kestrune::desktop {

struct HistoryToolCall {
  std::string id, name, arguments, subject, summary, diff;
  int64_t added = 0, removed = 0;
  bool operator==(const HistoryToolCall&) const = default;
};

struct HistoryMessage {
  std::string role;  // "assistant", "tool", "notice", "phase" (and "user" elsewhere)
  std::string content, reasoning;
  std::vector<provider::MemoryCitation> memory_citations;
  std::string level;  // "warn" or "info" for a notice
  std::vector<HistoryToolCall> tool_calls;
  std::string tool_call_id, tool_name, tool_result_error;
  bool operator==(const HistoryMessage&) const = default;

  // A message with only its role and content set.
  static HistoryMessage Of(std::string role, std::string content = "") {
    HistoryMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
  }
};

// Lower camel case keys; empty ones are left out.
void to_json(Json& j, const HistoryToolCall& v);
void to_json(Json& j, const HistoryMessage& v);

// The text when at most 2000 bytes, else its first 2000 bytes cut back to a
// character boundary, trimmed, with "\n..." appended.
std::string ClipHistoryToolPreview(std::string_view text);
// The trimmed text begins with "error:", "Error:", "[error" or "blocked:".
bool HistoryToolResultFailed(std::string_view text);
// A short line naming what the call works on: its path, command, pattern, query or
// address argument; empty when the arguments name none.
std::string HistoryToolSubject(std::string_view name, std::string_view arguments);
// The result's first non-blank line, clipped to 160 bytes; empty for no result.
std::string HistoryToolSummary(std::string_view name, std::string_view arguments, std::string_view result);
// Gives the latest call with that id a summary from the result when it has none.
void UpdateHistoryToolCallSummary(std::vector<HistoryMessage>& messages, std::string_view call_id,
                                  std::string_view result);

}  // namespace kestrune::desktop
