// An MCP server reached over streamable HTTP: every JSON-RPC message is one POST to
// the server's URL, answered by a JSON body or by an event stream that carries the
// answer among other events. The server's session id is kept and sent back, with the
// negotiated protocol version, and closing ends the session with a DELETE; a server
// that forgot the session gets an HTTPSessionExpired error, on which the client
// initialises again. One exchange at a time; redirects are refused, so a request and
// its headers reach only the configured address. Texts never show the URL's query or
// user information, where keys are often kept.
//
//   TransportPtr t = TRY(newHTTPTransport(launch));  // launch.url, launch.headers
//   std::string result = TRY(t->Call(ctx, "tools/list", Json::object()));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plugin/server_launch.h"
#include "plugin/transport.h"

namespace kestrune::plugin {

inline constexpr size_t kHTTPBodyLimit = 16 << 20;
inline constexpr size_t kHTTPErrorBodyLimit = 4096;

// How long Close waits for the server to take the DELETE that ends the session.
inline constexpr Duration kHTTPCloseTimeout = std::chrono::seconds(5);

Result<TransportPtr> newHTTPTransport(const ServerLaunch& launch, Duration close_timeout = kHTTPCloseTimeout);

// url as texts may show it: no user information, no query, no fragment.
std::string ShownURL(std::string_view url);

// Whether an error answer means the server no longer knows the session: a 404 whose
// body is a JSON-RPC error -32001 saying "session not found", or, to a request that
// carried a session id, a 400 whose body (a JSON-RPC error's message, or the plain
// text) says the session id is not valid, as a restarted server answers. Any case.
bool isHTTPSessionExpiredResponse(int status, std::string_view body, bool carried_session = true);

}  // namespace kestrune::plugin
