// The display form of a transcript message as the page shows it (a user message, a
// reply with its tool calls, a tool result, a notice, a phase or a compaction) and
// its stored form in the display side files. Entries compare by value, every key and
// nested list included, which is what the side files' merge relies on. The rules
// that fill a tool call's subject and summary are in history_tools.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace kestrune::desktop
