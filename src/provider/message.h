// The conversation record: one Message per line of a session transcript, with its
// tool calls, memory citations and image request. Keys, order and omission of the
// JSON form are part of the transcript format and must not change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::provider {

using Role = std::string;
inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, possibly empty
  std::string diff;       // unified diff of the change the call made, for display
  int64_t added = 0;
  int64_t removed = 0;
  // The reply hit its output limit while the arguments were still coming: the call is
  // answered with an error and never runs. In memory only.
  bool cut = false;

  bool operator==(const ToolCall&) const = default;
};

// Tool-call arguments that form one whole JSON object, as a call that was not cut
// short sends them.
bool WholeArguments(std::string_view arguments);

// The result a cut call gets in place of running.
inline constexpr std::string_view kCutToolCallResult = "tool call arguments were cut at the output limit";

struct MemoryCitation {
  std::string id;
  std::string source;
  int64_t line_start = 0;
  int64_t line_end = 0;
  std::string note;
  std::string kind;

  bool operator==(const MemoryCitation&) const = default;
};

struct ImageGenerationRequest {
  std::string request_id;
  std::string original_prompt;
  std::string submitted_prompt;
  std::string revised_prompt;
  std::string model;
  std::string size;
  std::string quality;
  int64_t count = 0;
  int64_t created_at = 0;  // Unix milliseconds

  bool operator==(const ImageGenerationRequest&) const = default;
};

struct Message {
  Role role;
  std::string content;
  int64_t created_at = 0;  // Unix milliseconds
  std::optional<int64_t> checkpoint_turn;
  std::string checkpoint_association_id;
  std::vector<std::string> images;  // data URLs for a user's attachments
  std::optional<ImageGenerationRequest> image_generation;
  std::string reasoning_content;
  std::string reasoning_signature;
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;
  std::string name;
  std::vector<MemoryCitation> memory_citations;
  bool edited = false;
  std::string original;

  bool operator==(const Message&) const = default;
};

// A tool offered to the model. parameters is raw JSON text (the argument schema).
struct ToolSchema {
  std::string name;
  std::string description;
  std::string parameters;

  bool operator==(const ToolSchema&) const = default;
};

void to_json(Json& j, const ToolCall& v);
void to_json(Json& j, const MemoryCitation& v);
void to_json(Json& j, const ImageGenerationRequest& v);
void to_json(Json& j, const Message& v);
// Raw parameters that are not valid JSON cannot be embedded and are written as null.
void to_json(Json& j, const ToolSchema& v);

// Decoding with Go's rules: members matched case-insensitively, unknown members
// ignored, absent or null members leave the field as it is, a member of the wrong
// type is an error.
Error FromJson(const Json& j, ToolCall* out);
Error FromJson(const Json& j, MemoryCitation* out);
Error FromJson(const Json& j, ImageGenerationRequest* out);
Error FromJson(const Json& j, Message* out);

// One transcript line (compact JSON, no newline) and back. The line is the bytes
// Marshal writes for Json(m); AppendMessageJson writes it at the end of out.
std::string MarshalMessage(const Message& m);
void AppendMessageJson(std::string& out, const Message& m);
Result<Message> ParseMessage(std::string_view line);

}  // namespace kestrune::provider
