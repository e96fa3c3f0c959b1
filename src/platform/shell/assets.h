// The asset server of the window: requests of the page for its own origin are answered
// by a handler, with middleware in front of it, in plain C++ so that handlers are
// written and tested without a window. A handler answers with a status, headers and
// bytes; ServeFiles answers byte ranges itself.
//
//   shell::Handler files = shell::ServeFiles(embedded);
//   shell::Handler chain = shell::Chain({media_middleware}, files);
//   shell::Response r = chain(shell::Request{"GET", "/index.html", {}});
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::shell {

// Header names are kept as written; lookups fold case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header called name (case folded), or empty.
std::string HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method;  // upper case, as the web view sends it
  std::string path;    // decoded path, always starting with '/'
  Headers headers;
  std::string query;  // without the '?'
};

struct Response {
  int status = 200;
  Headers headers;  // "Content-Type" among them
  std::string body;
};

using Handler = std::function<Response(const Request&)>;

// A middleware answers a request itself or passes it to next.
using Middleware = std::function<Response(const Request&, const Handler& next)>;

// One handler of the middleware in order (the first sees the request first) and
// final behind them.
Handler Chain(std::vector<Middleware> middleware, Handler final);

// A plain-text answer with the reason as its body.
Response TextResponse(int status, std::string_view text);

// Files held in memory, by path without the leading '/' ("index.html", "assets/a.js").
using Files = std::map<std::string, std::string, std::less<>>;

// Serves files: "/" is "index.html"; GET and HEAD only (405 otherwise); an unknown path
// is 404; a single "Range: bytes=a-b" gives 206 with "Content-Range", an unsatisfiable
// one 416. The media type comes from the file name's extension.
Handler ServeFiles(Files files);

// Files whose bytes live as long as the program, as those compiled into it do: served
// as ServeFiles serves, from where they lie, so a page of a megabyte or more is neither
// copied onto the heap nor read in before the window asks for each of its files.
using StaticFiles = std::map<std::string_view, std::string_view, std::less<>>;
Handler ServeStaticFiles(StaticFiles files);

// The media type for a file name by its extension, "application/octet-stream" when
// it is unknown.
std::string MediaTypeForName(std::string_view name);

// A byte range of a body of size total, from one "bytes=" range header: nullopt when
// the header is absent or not one range this server answers (the whole body is then
// sent); first > last marks a range that cannot be satisfied.
struct ByteRange {
  size_t first = 0;
  size_t last = 0;  // inclusive
};
std::optional<ByteRange> ParseRange(std::string_view header, size_t total);

// Answers request for body of the given media type, honouring a Range header and HEAD.
Response ServeBytes(const Request& request, std::string_view media_type, std::string_view body);

}  // namespace kestrune::shell
