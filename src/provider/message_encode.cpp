// The transcript line of a Message written straight into the caller's buffer: a
// long session is encoded on every save, and building a JSON tree of it first
// would copy every text twice. The keys, their order and the omissions are those
// of to_json in message.cpp; a test holds the two to the same bytes.
#include <charconv>

#include "provider/message.h"

namespace kestrune::provider {
namespace {

// One JSON object being written; keys are our own ASCII literals and need no escaping.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  ~ObjectWriter() { out_ += '}'; }

  std::string& Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return out_;
  }
  void String(std::string_view key, std::string_view v) { AppendJsonString(Key(key), v); }
  void Int(std::string_view key, int64_t v) { AppendInt(Key(key), v); }
  void StringIfSet(std::string_view key, std::string_view v) {
    if (!v.empty()) String(key, v);
  }
  void IntIfSet(std::string_view key, int64_t v) {
    if (v != 0) Int(key, v);
  }

  static void AppendInt(std::string& out, int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;  // 24 bytes hold every 64-bit integer
    out.append(buf, end);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class T, class Fn>
void AppendArray(std::string& out, const std::vector<T>& items, Fn append) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    append(out, items[i]);
  }
  out += ']';
}

void AppendToolCall(std::string& out, const ToolCall& v) {
  ObjectWriter o(out);
  o.String("id", v.id);
  o.String("name", v.name);
  o.String("arguments", v.arguments);
  o.StringIfSet("diff", v.diff);
  o.IntIfSet("added", v.added);
  o.IntIfSet("removed", v.removed);
}

void AppendCitation(std::string& out, const MemoryCitation& v) {
  ObjectWriter o(out);
  o.StringIfSet("id", v.id);
  o.String("source", v.source);
  o.IntIfSet("lineStart", v.line_start);
  o.IntIfSet("lineEnd", v.line_end);
  o.StringIfSet("note", v.note);
  o.StringIfSet("kind", v.kind);
}

void AppendImageRequest(std::string& out, const ImageGenerationRequest& v) {
  ObjectWriter o(out);
  o.StringIfSet("requestId", v.request_id);
  o.String("originalPrompt", v.original_prompt);
  o.String("submittedPrompt", v.submitted_prompt);
  o.StringIfSet("revisedPrompt", v.revised_prompt);
  o.String("model", v.model);
  o.StringIfSet("size", v.size);
  o.StringIfSet("quality", v.quality);
  o.Int("count", v.count);
  o.IntIfSet("createdAt", v.created_at);
}

void AppendText(std::string& out, const std::string& v) {
  AppendJsonString(out, v);
}

}  // namespace

void AppendMessageJson(std::string& out, const Message& v) {
  ObjectWriter o(out);
  o.String("role", v.role);
  o.StringIfSet("content", v.content);
  o.IntIfSet("createdAt", v.created_at);
  if (v.checkpoint_turn) o.Int("checkpointTurn", *v.checkpoint_turn);
  o.StringIfSet("checkpointAssociationId", v.checkpoint_association_id);
  if (!v.images.empty()) AppendArray(o.Key("images"), v.images, AppendText);
  if (v.image_generation) AppendImageRequest(o.Key("imageGeneration"), *v.image_generation);
  o.StringIfSet("reasoning_content", v.reasoning_content);
  o.StringIfSet("reasoning_signature", v.reasoning_signature);
  if (!v.tool_calls.empty()) AppendArray(o.Key("tool_calls"), v.tool_calls, AppendToolCall);
  o.StringIfSet("tool_call_id", v.tool_call_id);
  o.StringIfSet("name", v.name);
  if (!v.memory_citations.empty()) AppendArray(o.Key("memoryCitations"), v.memory_citations, AppendCitation);
  if (v.edited) o.Key("edited") += "true";
  o.StringIfSet("original", v.original);
}

std::string MarshalMessage(const Message& m) {
  std::string out;
  AppendMessageJson(out, m);
  return out;
}

}  // namespace kestrune::provider
