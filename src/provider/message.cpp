/*
 * Turns conversation records into JSON lines and back, driven by one constexpr field table per
 * struct. Each Field binds a key to a member, with an optional rule for leaving the key out, and
 * table order is the key order in the output. A Message reaches its tool calls, citations and
 * image request through their own tables. AppendMessageJson writes a line, while ParseMessage
 * reads one into a tree and then into a fresh Message.
 */
#include "provider/message.h"

#include <utility>

#include "base/json_table.h"

namespace kestrune::provider {

using json::Field;
using enum json::Omit;

// The first three keys have no omission rule, so an empty call still encodes them as empty
// strings. The cut flag has no entry here and is lost when a call is written and read back.
constexpr auto kToolCallFields =
    json::Fields(Field{"id", &ToolCall::id}, Field{"name", &ToolCall::name},
                 Field{"arguments", &ToolCall::arguments}, Field{"diff", &ToolCall::diff, kEmpty},
                 Field{"added", &ToolCall::added, kZero}, Field{"removed", &ToolCall::removed, kZero});
KESTRUNE_JSON_RECORD(ToolCall, kToolCallFields, "ToolCall")

bool WholeArguments(std::string_view arguments) {
  // Text cut off inside an object fails to parse, and valid JSON of another shape, such as [1],
  // fails the object check, so both give false.
  auto parsed = ParseJson(arguments);
  return parsed && parsed->is_object();
}

constexpr auto kMemoryCitationFields =
    json::Fields(Field{"id", &MemoryCitation::id, kEmpty}, Field{"source", &MemoryCitation::source},
                 Field{"lineStart", &MemoryCitation::line_start, kZero},
                 Field{"lineEnd", &MemoryCitation::line_end, kZero},
                 Field{"note", &MemoryCitation::note, kEmpty}, Field{"kind", &MemoryCitation::kind, kEmpty});
KESTRUNE_JSON_RECORD(MemoryCitation, kMemoryCitationFields, "MemoryCitation")

constexpr auto kImageGenerationRequestFields = json::Fields(
    Field{"requestId", &ImageGenerationRequest::request_id, kEmpty},
    Field{"originalPrompt", &ImageGenerationRequest::original_prompt},
    Field{"submittedPrompt", &ImageGenerationRequest::submitted_prompt},
    Field{"revisedPrompt", &ImageGenerationRequest::revised_prompt, kEmpty},
    Field{"model", &ImageGenerationRequest::model}, Field{"size", &ImageGenerationRequest::size, kEmpty},
    Field{"quality", &ImageGenerationRequest::quality, kEmpty},
    Field{"count", &ImageGenerationRequest::count},
    Field{"createdAt", &ImageGenerationRequest::created_at, kZero});
KESTRUNE_JSON_RECORD(ImageGenerationRequest, kImageGenerationRequestFields, "ImageGenerationRequest")

constexpr auto kMessageFields = json::Fields(
    Field{"role", &Message::role}, Field{"content", &Message::content, kEmpty},
    Field{"createdAt", &Message::created_at, kZero},
    Field{"checkpointTurn", &Message::checkpoint_turn, kAbsent},
    Field{"checkpointAssociationId", &Message::checkpoint_association_id, kEmpty},
    Field{"images", &Message::images, kEmpty}, Field{"imageGeneration", &Message::image_generation, kAbsent},
    Field{"reasoning_content", &Message::reasoning_content, kEmpty},
    Field{"reasoning_signature", &Message::reasoning_signature, kEmpty},
    Field{"tool_calls", &Message::tool_calls, kEmpty}, Field{"tool_call_id", &Message::tool_call_id, kEmpty},
    Field{"name", &Message::name, kEmpty}, Field{"memoryCitations", &Message::memory_citations, kEmpty},
    Field{"edited", &Message::edited, kZero}, Field{"original", &Message::original, kEmpty});
// checkpointTurn is dropped when the optional is absent, not when it is zero: turn 0 is a real
// value and must survive a round trip.
KESTRUNE_JSON_RECORD(Message, kMessageFields, "Message")

// A long session is encoded on every save: its lines are written straight into the
// buffer, since building a tree first would copy every text twice.
void AppendMessageJson(std::string& out, const Message& m) {
  // A message holds only texts, integers and bools, which always encode.
  (void)json::Append(out, m, kMessageFields);
}

std::string MarshalMessage(const Message& m) {
  std::string out;
  AppendMessageJson(out, m);
  return out;
}

// Parameters are held as the schema's text and written as the JSON it holds; a text
// that is not JSON is written as null.
static Json parametersJson(const std::string& text) {
  auto params = ParseJson(text);
  return params ? std::move(*params) : Json(nullptr);
}

constexpr auto kToolSchemaFields =
    json::Fields(Field{"name", &ToolSchema::name}, Field{"description", &ToolSchema::description},
                 Field{"parameters", &ToolSchema::parameters, kNever, &parametersJson});
void to_json(Json& j, const ToolSchema& v) {
  json::Encode(j, v, kToolSchemaFields);
}

// Bad JSON and a member of the wrong type both return early through TRY, so a half-filled Message
// never gets out. Keys missing from the line keep the new Message's defaults, so role may come
// back empty.
Result<Message> ParseMessage(std::string_view line) {
  Json j = TRY(ParseJson(line));
  Message m;
  TRY(FromJson(j, &m));
  return m;
}

}  // namespace kestrune::provider
