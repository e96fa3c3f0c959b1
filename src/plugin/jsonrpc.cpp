/*
 * Turns requests into JSON-RPC text and reads a server's lines back into responses, with "result"
 * kept as raw JSON for the caller to decode. Malformed lines and messages that are not responses
 * give nullopt and no error, so a reader can pass over them.
 */
#include "plugin/jsonrpc.h"

#include "base/format.h"

namespace kestrune::plugin {

Result<std::string> EncodeRequest(const RPCRequest& request) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  if (request.id != 0) message["id"] = request.id;
  message["method"] = request.method;
  if (request.params) message["params"] = *request.params;
  return Marshal(message);
}

Error MakeRPCError(RPCError detail) {
  std::string text = Sprintf("rpc error %d: %s", detail.code, detail.message);
  return Error::WithDetail(std::move(text), std::move(detail));
}

namespace {

// A null "error" counts as no error. Any other value that is not an object still marks the call as
// failed, with code 0 and no message; fields of the wrong type keep their defaults.
std::optional<RPCError> decodeError(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return RPCError{0, ""};
  RPCError err;
  if (auto it = value.find("code"); it != value.end() && it->is_number_integer())
    err.code = it->get<int64_t>();
  if (auto it = value.find("message"); it != value.end() && it->is_string())
    err.message = it->get<std::string>();
  return err;
}

}  // namespace

std::optional<RPCResponse> DecodeResponse(std::string_view line) {
  auto parsed = ParseJson(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& message = *parsed;
  // Checked before the id, because a server's own request carries an id too and could be mistaken
  // for the answer to a call with the same number.
  if (auto it = message.find("method");
      it != message.end() && it->is_string() && !it->get<std::string>().empty())
    return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return std::nullopt;
  RPCResponse response;
  response.id = id->get<int64_t>();
  if (auto it = message.find("result"); it != message.end()) {
    // An explicit null result becomes the text "null", which stays distinct from "" for an absent
    // one.
    auto raw = Marshal(*it);
    if (!raw) return std::nullopt;
    response.result = *std::move(raw);
  }
  if (auto it = message.find("error"); it != message.end()) response.error = decodeError(*it);
  return response;
}

bool IsHTTPSessionExpired(const Error& err) {
  return err.As<HTTPSessionExpired>() != nullptr;
}

}  // namespace kestrune::plugin
