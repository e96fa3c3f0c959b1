#include "provider/message.h"

#include <utility>

namespace kestrune::provider {
namespace {

void PutString(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

template <class T>
Error GetRecords(const Json& j, std::string_view key, std::vector<T>* out) {
  const Json* raw = FindKeyFold(j, key);
  if (raw == nullptr || raw->is_null()) return {};
  TRY(ExpectType(*raw, Json::value_t::array, key));
  std::vector<T> items;
  items.reserve(raw->size());
  for (const Json& item : *raw) {
    T v;
    if (!item.is_null()) {
      TRY(ExpectType(item, Json::value_t::object, key));
      TRY(FromJson(item, &v));
    }
    items.push_back(std::move(v));
  }
  *out = std::move(items);
  return {};
}

}  // namespace

void to_json(Json& j, const ToolCall& v) {
  j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["arguments"] = v.arguments;
  PutString(j, "diff", v.diff);
  PutInt(j, "added", v.added);
  PutInt(j, "removed", v.removed);
}

void to_json(Json& j, const MemoryCitation& v) {
  j = Json::object();
  PutString(j, "id", v.id);
  j["source"] = v.source;
  PutInt(j, "lineStart", v.line_start);
  PutInt(j, "lineEnd", v.line_end);
  PutString(j, "note", v.note);
  PutString(j, "kind", v.kind);
}

void to_json(Json& j, const ImageGenerationRequest& v) {
  j = Json::object();
  PutString(j, "requestId", v.request_id);
  j["originalPrompt"] = v.original_prompt;
  j["submittedPrompt"] = v.submitted_prompt;
  PutString(j, "revisedPrompt", v.revised_prompt);
  j["model"] = v.model;
  PutString(j, "size", v.size);
  PutString(j, "quality", v.quality);
  j["count"] = v.count;
  PutInt(j, "createdAt", v.created_at);
}

void to_json(Json& j, const Message& v) {
  j = Json::object();
  j["role"] = v.role;
  PutString(j, "content", v.content);
  PutInt(j, "createdAt", v.created_at);
  if (v.checkpoint_turn) j["checkpointTurn"] = *v.checkpoint_turn;
  PutString(j, "checkpointAssociationId", v.checkpoint_association_id);
  if (!v.images.empty()) j["images"] = v.images;
  if (v.image_generation) j["imageGeneration"] = *v.image_generation;
  PutString(j, "reasoning_content", v.reasoning_content);
  PutString(j, "reasoning_signature", v.reasoning_signature);
  if (!v.tool_calls.empty()) j["tool_calls"] = v.tool_calls;
  PutString(j, "tool_call_id", v.tool_call_id);
  PutString(j, "name", v.name);
  if (!v.memory_citations.empty()) j["memoryCitations"] = v.memory_citations;
  if (v.edited) j["edited"] = true;
  PutString(j, "original", v.original);
}

void to_json(Json& j, const ToolSchema& v) {
  j = Json::object();
  j["name"] = v.name;
  j["description"] = v.description;
  auto params = ParseJson(v.parameters);
  j["parameters"] = params ? std::move(*params) : Json(nullptr);
}

Error FromJson(const Json& j, ToolCall* out) {
  TRY(ExpectType(j, Json::value_t::object, "ToolCall"));
  TRY(GetString(j, "id", &out->id));
  TRY(GetString(j, "name", &out->name));
  TRY(GetString(j, "arguments", &out->arguments));
  TRY(GetString(j, "diff", &out->diff));
  TRY(GetInt(j, "added", &out->added));
  TRY(GetInt(j, "removed", &out->removed));
  return {};
}

Error FromJson(const Json& j, MemoryCitation* out) {
  TRY(ExpectType(j, Json::value_t::object, "MemoryCitation"));
  TRY(GetString(j, "id", &out->id));
  TRY(GetString(j, "source", &out->source));
  TRY(GetInt(j, "lineStart", &out->line_start));
  TRY(GetInt(j, "lineEnd", &out->line_end));
  TRY(GetString(j, "note", &out->note));
  TRY(GetString(j, "kind", &out->kind));
  return {};
}

Error FromJson(const Json& j, ImageGenerationRequest* out) {
  TRY(ExpectType(j, Json::value_t::object, "ImageGenerationRequest"));
  TRY(GetString(j, "requestId", &out->request_id));
  TRY(GetString(j, "originalPrompt", &out->original_prompt));
  TRY(GetString(j, "submittedPrompt", &out->submitted_prompt));
  TRY(GetString(j, "revisedPrompt", &out->revised_prompt));
  TRY(GetString(j, "model", &out->model));
  TRY(GetString(j, "size", &out->size));
  TRY(GetString(j, "quality", &out->quality));
  TRY(GetInt(j, "count", &out->count));
  TRY(GetInt(j, "createdAt", &out->created_at));
  return {};
}

Error FromJson(const Json& j, Message* out) {
  TRY(ExpectType(j, Json::value_t::object, "Message"));
  TRY(GetString(j, "role", &out->role));
  TRY(GetString(j, "content", &out->content));
  TRY(GetInt(j, "createdAt", &out->created_at));
  if (const Json* turn = FindKeyFold(j, "checkpointTurn"); turn != nullptr && !turn->is_null()) {
    int64_t n = 0;
    TRY(GetInt(j, "checkpointTurn", &n));
    out->checkpoint_turn = n;
  }
  TRY(GetString(j, "checkpointAssociationId", &out->checkpoint_association_id));
  TRY(GetStrings(j, "images", &out->images));
  if (const Json* gen = FindKeyFold(j, "imageGeneration"); gen != nullptr && !gen->is_null()) {
    TRY(ExpectType(*gen, Json::value_t::object, "imageGeneration"));
    ImageGenerationRequest req = out->image_generation.value_or(ImageGenerationRequest{});
    TRY(FromJson(*gen, &req));
    out->image_generation = std::move(req);
  }
  TRY(GetString(j, "reasoning_content", &out->reasoning_content));
  TRY(GetString(j, "reasoning_signature", &out->reasoning_signature));
  TRY(GetRecords(j, "tool_calls", &out->tool_calls));
  TRY(GetString(j, "tool_call_id", &out->tool_call_id));
  TRY(GetString(j, "name", &out->name));
  TRY(GetRecords(j, "memoryCitations", &out->memory_citations));
  TRY(GetBool(j, "edited", &out->edited));
  TRY(GetString(j, "original", &out->original));
  return {};
}

Result<Message> ParseMessage(std::string_view line) {
  Json j = TRY(ParseJson(line));
  Message m;
  TRY(FromJson(j, &m));
  return m;
}

}  // namespace kestrune::provider
