/*
 * Carries a model's tool call to an MCP server and turns the reply into text and an error. Execute
 * decodes the argument string, sends it over the shared connection and hands the raw reply to
 * parseToolResult. A failure in any of these steps comes back as an error with empty text, while a
 * failure the tool itself reports keeps its text.
 */
#include "plugin/remote_tool.h"

#include "base/format.h"
#include "base/json.h"
#include "plugin/client.h"
#include "provider/schema.h"

namespace kestrune::plugin {
namespace {

Result<Json> decodeArgs(std::string_view args) {
  // Empty input and JSON null both become {}, so a call without arguments still sends an object.
  // An array such as [1] is refused here, before the server is contacted.
  if (args.empty()) return Json::object();
  auto parsed = ParseJson(args);
  if (!parsed) return Fail(Errorf("invalid args: %w", parsed.error()));
  if (parsed->is_null()) return Json::object();
  if (!parsed->is_object())
    return Fail(Errorf("invalid args: %w",
                       Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                              std::string(JsonTypeName(*parsed)))));
  return *std::move(parsed);
}

Error decodeFailure(std::string_view what) {
  return Errorf("decode tool result: %w", Error::New(std::string(what)));
}

}  // namespace

std::string RemoteTool::Schema() const {
  return provider::CanonicalizeSchema(info_.schema);
}

std::string RemoteTool::MCPServerName() const {
  return conn_->launch().name;
}

tool::ExecuteResult RemoteTool::Execute(const Context& ctx, std::string_view args) const {
  auto arguments = decodeArgs(args);
  if (!arguments) return {"", arguments.error()};
  Json params = {{"name", info_.raw_name}, {"arguments", *std::move(arguments)}};
  auto raw = conn_->Call(ctx, "tools/call", params);
  if (!raw) return {"", raw.error()};
  return parseToolResult(*raw);
}

tool::ExecuteResult parseToolResult(std::string_view raw) {
  auto parsed = ParseJson(raw);
  if (!parsed) return {"", Errorf("decode tool result: %w", parsed.error())};
  if (!parsed->is_object()) return {"", decodeFailure("result is not an object")};
  std::string text;
  // A missing or null "content" gives empty text and no error; any other non-array fails the
  // decode.
  if (auto content = parsed->find("content"); content != parsed->end() && !content->is_null()) {
    if (!content->is_array()) return {"", decodeFailure("content is not an array")};
    for (const auto& item : *content) {
      if (!item.is_object()) return {"", decodeFailure("content item is not an object")};
      auto type = item.find("type");
      auto part = item.find("text");
      // Items of another type are skipped, not refused: text "a", an image, then text "b" gives
      // "ab".
      if (type == item.end() || !type->is_string() || *type != "text") continue;
      if (part != item.end() && part->is_string()) text += part->get<std::string>();
    }
  }
  bool is_error = false;
  if (auto flag = parsed->find("isError"); flag != parsed->end() && !flag->is_null()) {
    if (!flag->is_boolean()) return {"", decodeFailure("isError is not a boolean")};
    is_error = flag->get<bool>();
  }
  if (is_error) return {text, Errorf("plugin tool reported error: %s", text)};
  return {text, {}};
}

}  // namespace kestrune::plugin
