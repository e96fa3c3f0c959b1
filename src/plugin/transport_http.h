// An MCP server reached over streamable HTTP: every JSON-RPC message is one POST to
// the server's URL, answered by a JSON body or by an event stream that carries the
// answer among other events. The server's session id is kept and sent back; a server
// that forgot the session gets an HTTPSessionExpired error, on which the client
// initialises again. One exchange at a time; redirects are refused, so a request and
// its headers reach only the configured address. Texts never show the URL's query or
// user information, where keys are often kept.
//
//   TransportPtr t = TRY(newHTTPTransport(spec));  // spec.url, spec.headers
//   std::string result = TRY(t->Call(ctx, "tools/list", Json::object()));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plugin/spec.h"
#include "plugin/transport.h"

namespace kestrune::plugin {

inline constexpr size_t kHTTPBodyLimit = 16 << 20;
inline constexpr size_t kHTTPErrorBodyLimit = 4096;

Result<TransportPtr> newHTTPTransport(const Spec& spec);

// url as texts may show it: no user information, no query, no fragment.
std::string ShownURL(std::string_view url);

// Whether an error answer means the server no longer knows the session: a 404 whose
// body is a JSON-RPC error -32001 saying "session not found" in any case.
bool isHTTPSessionExpiredResponse(int status, std::string_view body);

}  // namespace kestrune::plugin
