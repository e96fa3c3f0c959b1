/*
 * Answers requests for files held in memory. ServeFiles and ServeStaticFiles each move a map into
 * a handler; on a request, ServeFrom checks the method, looks the path up and hands the bytes and
 * their media type to ServeBytes, which asks ParseRange whether the whole body or a part is
 * wanted. Chain is separate from this path: it nests middleware around whatever handler it is
 * given. The handlers keep no state between requests besides their map.
 */
#include "platform/shell/assets.h"

#include <charconv>

#include "base/strings.h"

namespace kestrune::shell {

namespace {

// Folds ASCII letters alone, so the result does not depend on the locale; other bytes must match
// exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Decimal digits and nothing else: an empty text, a sign, "4x" and a number too large for size_t
// all give nullopt.
std::optional<size_t> ParseSize(std::string_view s) {
  size_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// A header that is absent and one with an empty value look the same to the caller.
std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

Handler Chain(std::vector<Middleware> middleware, Handler final) {
  Handler next = std::move(final);
  // Wraps from the back, so the first middleware ends up outermost: {A, B} with F becomes B around
  // F, then A around that. With no middleware, final comes back as it was.
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) {
    next = [m = *it, inner = std::move(next)](const Request& r) { return m(r, inner); };
  }
  return next;
}

Response TextResponse(int status, std::string_view text) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text)};
}

std::string MediaTypeForName(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  auto dot = name.rfind('.');
  // A slash after the last dot means the dot belongs to a directory, as in "v1.2/readme", and the
  // name has no extension.
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    for (const auto& [ext, type] : kTypes)
      if (EqualFold(name.substr(dot), ext)) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<ByteRange> ParseRange(std::string_view header, size_t total) {
  constexpr std::string_view kPrefix = "bytes=";
  header = strings::TrimSpace(header);
  // The unit is compared with its case; an absent header arrives here as empty text and leaves by
  // this return too.
  if (header.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view range_text = strings::TrimSpace(header.substr(kPrefix.size()));
  // Several ranges would need a multipart answer; the whole body serves them too.
  if (range_text.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = range_text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = strings::TrimSpace(range_text.substr(0, dash)),
                   b = strings::TrimSpace(range_text.substr(dash + 1));
  const ByteRange unsatisfiable{1, 0};
  if (a.empty()) {  // the last b bytes
    auto n = ParseSize(b);
    if (!n) return std::nullopt;
    // Must come before the subtraction below: with total 0, total - 1 would wrap around.
    if (*n == 0 || total == 0) return unsatisfiable;
    // "-3" of 10 bytes gives 7 to 9; "-20" is cut to the whole body, 0 to 9.
    return ByteRange{total - std::min(*n, total), total - 1};
  }
  auto first = ParseSize(a);
  if (!first) return std::nullopt;
  size_t last = total == 0 ? 0 : total - 1;
  if (!b.empty()) {
    auto l = ParseSize(b);
    // Compared before the cut to the body's end, so "4-2" is ignored as malformed, while "12-15"
    // of 10 bytes goes on to be unsatisfiable.
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, last);
  }
  if (*first >= total) return unsatisfiable;
  return ByteRange{*first, last};
}

Response ServeBytes(const Request& request, std::string_view media_type, std::string_view body) {
  Response r{200, {{"Content-Type", std::string(media_type)}, {"Accept-Ranges", "bytes"}}, {}};
  auto range = ParseRange(HeaderValue(request.headers, "Range"), body.size());
  if (range && range->first > range->last) {
    r = TextResponse(416, "range not satisfiable");
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
    return r;
  }
  std::string_view part = body;
  if (range) {
    // last is inclusive, hence the + 1: 2 to 4 is three bytes.
    part = body.substr(range->first, range->last - range->first + 1);
    r.status = 206;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                std::to_string(range->last) + "/" +
                                                std::to_string(body.size()));
  }
  // Set before the body is left out, so HEAD reports the length that GET would send.
  r.headers.emplace_back("Content-Length", std::to_string(part.size()));
  if (request.method != "HEAD") r.body = std::string(part);
  return r;
}

namespace {

// One file of files by the request's path: "/" is "index.html".
template <typename Map>
Response ServeFrom(const Map& files, const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    Response r = TextResponse(405, "method not allowed");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  std::string_view path = request.path;
  // One leading slash goes and the rest is matched as it stands, with no resolving of "..":
  // "/../index.html" looks up "../index.html".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  auto it = files.find(path);
  if (it == files.end()) return TextResponse(404, "not found");
  return ServeBytes(request, MediaTypeForName(it->first), it->second);
}

}  // namespace

// The handler owns the map, so copying the handler copies the files' bytes as well.
Handler ServeFiles(Files files) {
  return [files = std::move(files)](const Request& request) { return ServeFrom(files, request); };
}

// Here a copy of the handler copies views, not bytes; the bytes must outlive each copy.
Handler ServeStaticFiles(StaticFiles files) {
  return [files = std::move(files)](const Request& request) { return ServeFrom(files, request); };
}

}  // namespace kestrune::shell
