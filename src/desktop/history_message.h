// The display form of a transcript message as the page shows it (a reply with its
// tool calls, a tool result, a notice or a phase), and the small text rules used
// when one is built: clipping a tool preview, reading a result as a failure, and a
// tool call's one-line subject and summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/message.h"

namespace kestrune::desktop {

struct HistoryToolCall {
  std::string id, name, arguments, subject, summary, diff;
  int64_t added = 0, removed = 0;
  bool arguments_archived = false;
  bool operator==(const HistoryToolCall&) const = default;
};

struct HistoryMessage {
  std::string role;  // "assistant", "tool", "notice", "phase", "compaction" (and "user" elsewhere)
  std::string content;
  std::vector<std::string> images;
  std::optional<provider::ImageGenerationRequest> image_generation;
  int64_t created_at = 0;
  std::string submit_text;
  std::optional<int64_t> checkpoint_turn;  // a present 0 is a turn
  std::string reasoning;
  std::vector<provider::MemoryCitation> memory_citations;
  std::string level;  // "warn" or "info" for a notice
  std::vector<HistoryToolCall> tool_calls;
  std::string tool_call_id, tool_name;
  bool tool_result_archived = false;
  std::string tool_result_error;
  bool pending = false;
  std::string trigger;
  int64_t messages = 0;  // of a compaction
  std::string summary, archive;
  bool operator==(const HistoryMessage&) const = default;

  // A message with only its role and content set.
  static HistoryMessage Of(std::string role, std::string content = "") {
    HistoryMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
  }
};

// Lower camel case keys in a fixed order; "id", "name" and "arguments" of a call and
// "role" and "content" of a message are always written, other empty ones left out.
void to_json(Json& j, const HistoryToolCall& v);
void to_json(Json& j, const HistoryMessage& v);
Error FromJson(const Json& j, HistoryToolCall* out);
Error FromJson(const Json& j, HistoryMessage* out);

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
