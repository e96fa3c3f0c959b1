// The JSON-RPC 2.0 messages both transports carry to and from an MCP server, and
// the errors through which a server's error answer and an expired HTTP session
// reach the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::plugin {

// A request (id above 0) or a notification (id 0, encoded without "id"); params are
// omitted when absent.
struct RPCRequest {
  int64_t id = 0;
  std::string method;
  std::optional<Json> params;
};

// One line of the wire form, without the line end.
Result<std::string> EncodeRequest(const RPCRequest& request);

// A server's error answer; its text is "rpc error %d: %s".
struct RPCError {
  int64_t code = 0;
  std::string message;
};
Error MakeRPCError(RPCError detail);

struct RPCResponse {
  int64_t id = 0;
  std::string result;  // the raw JSON of "result", undecoded; "" when absent
  std::optional<RPCError> error;
};

// A line that is a response with an integer id; nullopt for anything else,
// including requests and notifications from the server (a non-empty "method").
std::optional<RPCResponse> DecodeResponse(std::string_view line);

// The HTTP transport's report that the server no longer knows its session.
struct HTTPSessionExpired {
  int status = 0;
  std::string body;
};
bool IsHTTPSessionExpired(const Error& err);

// The HTTP transport's report of the status a server refused a call with, and the
// challenge it answered with (its WWW-Authenticate header, "" for none): what the
// client learnt of a server that wants its user to sign in, for the settings page to
// tell so without reading the refusal's words, which are in the interface's language.
struct HTTPRefusal {
  int status = 0;
  std::string challenge;
};

}  // namespace kestrune::plugin
