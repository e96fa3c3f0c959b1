/*
 * Turns one line of JSON into a provider::Message through simdjson's DOM, or gives up with nullopt
 * so that the caller can fall back. Decode parses the line and hands the root to readRecord, which
 * looks each member up in a table of keys and reader functions. Readers for lists and nested
 * records call back into readList and readRecord with tables of their own, so one refusal at any
 * depth travels up as false and drops the whole message. The parser is the only state kept between
 * lines.
 */
#include "agent/store/session_line_decode.h"

#include <simdjson.h>

#include <array>
#include <cstdint>

#include "base/strings.h"

namespace kestrune::agent::detail {

// Decode tells simdjson not to copy its input, so the padding promised by callers must cover what
// simdjson may read past the end.
static_assert(kLineDecodePadding >= simdjson::SIMDJSON_PADDING);

// Kept out of the header so that its users need not include simdjson.
struct LineDecoder::Parser {
  simdjson::dom::parser dom;
};

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Each reader returns false where the general decoder must decide: it alone
// produces the error texts, and it alone knows Go's rules for the odd cases.
// A null member leaves the field as it is, as the general decoder does.

bool readString(element v, std::string& out) {
  if (v.is_null()) return true;
  std::string_view s;
  if (v.get(s) != simdjson::SUCCESS) return false;
  // Copies the text: the view points into the parser's buffers, which the next parse overwrites.
  out.assign(s);
  return true;
}

// Only integers that fit: a fraction, an exponent or a value above the range is
// the general decoder's error.
bool readInt(element v, int64_t& out) {
  if (v.is_null()) return true;
  // simdjson types an integer above the int64 range as UINT64 and 1.0 or 1e3 as DOUBLE, so
  // 9223372036854775808 is refused here while -9223372036854775808 passes.
  if (v.type() != element_type::INT64) return false;
  out = v.get_int64().value_unsafe();
  return true;
}

// Null needs its own check: readInt accepts it and leaves n at 0, which would turn an absent value
// into a present 0.
bool readOptionalInt(element v, std::optional<int64_t>& out) {
  if (v.is_null()) return true;
  int64_t n = 0;
  if (!readInt(v, n)) return false;
  out = n;
  return true;
}

bool readBool(element v, bool& out) {
  if (v.is_null()) return true;
  if (v.type() != element_type::BOOL) return false;
  out = v.get_bool().value_unsafe();
  return true;
}

// One row of a record's table: the exact key and the function that stores its value in a T.
template <class T>
struct Field {
  std::string_view key;
  bool (*read)(element, T&);
};

// The object's members into out through the table. A member named like a field
// only when case is ignored, or named twice, goes to the general decoder, whose
// choice between such members is its own; other unknown members are ignored.
template <class T, size_t N>
bool readRecord(element v, T& out, const std::array<Field<T>, N>& fields) {
  // Each field has one bit in seen, so a table of more than 32 rows would shift past the mask.
  static_assert(N <= 32);
  simdjson::dom::object object;
  if (v.get(object) != simdjson::SUCCESS) return false;
  uint32_t seen = 0;
  for (auto member : object) {
    size_t i = 0;
    while (i < N && fields[i].key != member.key) ++i;
    if (i == N) {
      // Reached only without an exact match: "Content" folds to "content" and refuses the record,
      // while "future" matches nothing and is skipped with all it holds.
      for (const auto& f : fields) {
        if (strings::EqualFold(f.key, member.key)) return false;
      }
      continue;
    }
    // With "role" in row 0, its first sight sets bit 0 and a second finds it set.
    if (seen & (uint32_t{1} << i)) return false;
    seen |= uint32_t{1} << i;
    // A refusal can leave out half filled, so callers must discard it on false.
    if (!fields[i].read(member.value, out)) return false;
  }
  return true;
}

// A list replaces the field whole; a null element is the element's zero value.
template <class T, class Read>
bool readList(element v, std::vector<T>& out, Read read) {
  if (v.is_null()) return true;
  simdjson::dom::array array;
  if (v.get(array) != simdjson::SUCCESS) return false;
  // Built aside, so a refused element leaves out untouched.
  std::vector<T> items;
  items.reserve(array.size());
  for (element item : array) {
    T value{};
    // The null check comes first because readRecord refuses null: [null,{"id":"c"}] gives a
    // default call followed by the one with id "c".
    if (!item.is_null() && !read(item, value)) return false;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return true;
}

// The lambda captures nothing, so it converts to the plain function pointer in Field; how must
// take exactly the member's type by reference.
#define KESTRUNE_FIELD(T, key, how, member)               \
  Field<T> {                                              \
    key, [](element v, T& o) { return how(v, o.member); } \
  }

const auto kToolCallFields = std::to_array<Field<provider::ToolCall>>({
    KESTRUNE_FIELD(provider::ToolCall, "id", readString, id),
    KESTRUNE_FIELD(provider::ToolCall, "name", readString, name),
    KESTRUNE_FIELD(provider::ToolCall, "arguments", readString, arguments),
    KESTRUNE_FIELD(provider::ToolCall, "diff", readString, diff),
    KESTRUNE_FIELD(provider::ToolCall, "added", readInt, added),
    KESTRUNE_FIELD(provider::ToolCall, "removed", readInt, removed),
});

const auto kCitationFields = std::to_array<Field<provider::MemoryCitation>>({
    KESTRUNE_FIELD(provider::MemoryCitation, "id", readString, id),
    KESTRUNE_FIELD(provider::MemoryCitation, "source", readString, source),
    KESTRUNE_FIELD(provider::MemoryCitation, "lineStart", readInt, line_start),
    KESTRUNE_FIELD(provider::MemoryCitation, "lineEnd", readInt, line_end),
    KESTRUNE_FIELD(provider::MemoryCitation, "note", readString, note),
    KESTRUNE_FIELD(provider::MemoryCitation, "kind", readString, kind),
});

const auto kImageRequestFields = std::to_array<Field<provider::ImageGenerationRequest>>({
    KESTRUNE_FIELD(provider::ImageGenerationRequest, "requestId", readString, request_id),
    KESTRUNE_FIELD(provider::ImageGenerationRequest, "originalPrompt", readString, original_prompt),
    KESTRUNE_FIELD(provider::ImageGenerationRequest, "submittedPrompt", readString, submitted_prompt),
    KESTRUNE_FIELD(provider::ImageGenerationRequest, "revisedPrompt", readString, revised_prompt),
    KESTRUNE_FIELD(provider::ImageGenerationRequest, "model", readString, model),
    KESTRUNE_FIELD(provider::ImageGenerationRequest, "size", readString, size),
    KESTRUNE_FIELD(provider::ImageGenerationRequest, "quality", readString, quality),
    KESTRUNE_FIELD(provider::ImageGenerationRequest, "count", readInt, count),
    KESTRUNE_FIELD(provider::ImageGenerationRequest, "createdAt", readInt, created_at),
});

bool readStringItem(element v, std::string& out) {
  return readString(v, out);
}
bool readToolCall(element v, provider::ToolCall& out) {
  return readRecord(v, out, kToolCallFields);
}
bool readCitation(element v, provider::MemoryCitation& out) {
  return readRecord(v, out, kCitationFields);
}

bool readImages(element v, std::vector<std::string>& out) {
  return readList(v, out, readStringItem);
}
bool readToolCalls(element v, std::vector<provider::ToolCall>& out) {
  return readList(v, out, readToolCall);
}
bool readCitations(element v, std::vector<provider::MemoryCitation>& out) {
  return readList(v, out, readCitation);
}
// An empty object, or {"count":null}, still yields a present request with default fields; only
// null leaves it absent.
bool readImageRequest(element v, std::optional<provider::ImageGenerationRequest>& out) {
  if (v.is_null()) return true;
  provider::ImageGenerationRequest request = out.value_or(provider::ImageGenerationRequest{});
  if (!readRecord(v, request, kImageRequestFields)) return false;
  out = std::move(request);
  return true;
}

// A key missing here is silently ignored rather than sent to the general decoder, so a new message
// field needs a row.
const auto kMessageFields = std::to_array<Field<provider::Message>>({
    KESTRUNE_FIELD(provider::Message, "role", readString, role),
    KESTRUNE_FIELD(provider::Message, "content", readString, content),
    KESTRUNE_FIELD(provider::Message, "createdAt", readInt, created_at),
    KESTRUNE_FIELD(provider::Message, "checkpointTurn", readOptionalInt, checkpoint_turn),
    KESTRUNE_FIELD(provider::Message, "checkpointAssociationId", readString, checkpoint_association_id),
    KESTRUNE_FIELD(provider::Message, "images", readImages, images),
    KESTRUNE_FIELD(provider::Message, "imageGeneration", readImageRequest, image_generation),
    KESTRUNE_FIELD(provider::Message, "reasoning_content", readString, reasoning_content),
    KESTRUNE_FIELD(provider::Message, "reasoning_signature", readString, reasoning_signature),
    KESTRUNE_FIELD(provider::Message, "tool_calls", readToolCalls, tool_calls),
    KESTRUNE_FIELD(provider::Message, "tool_call_id", readString, tool_call_id),
    KESTRUNE_FIELD(provider::Message, "name", readString, name),
    KESTRUNE_FIELD(provider::Message, "memoryCitations", readCitations, memory_citations),
    KESTRUNE_FIELD(provider::Message, "edited", readBool, edited),
    KESTRUNE_FIELD(provider::Message, "original", readString, original),
});

#undef KESTRUNE_FIELD

}  // namespace

LineDecoder::LineDecoder() : parser_(std::make_unique<Parser>()) {}
// Defined here because unique_ptr can delete Parser only where the type is complete.
LineDecoder::~LineDecoder() = default;

std::optional<provider::Message> LineDecoder::Decode(std::string_view line) {
  element root;
  // The false forbids the padded copy simdjson would otherwise make. Reusing the parser saves
  // allocations but means one decoder must not run on two threads at once.
  if (parser_->dom.parse(line.data(), line.size(), false).get(root) != simdjson::SUCCESS) return std::nullopt;
  provider::Message m;
  if (!readRecord(root, m, kMessageFields)) return std::nullopt;
  return m;
}

}  // namespace kestrune::agent::detail
