/*
 * Answers requests for registered media files with the file's current bytes. The middleware passes
 * other paths on and hands matching ones to ServeWorkspaceMedia, which cuts the token out of the
 * path, looks it up in the store, rereads the file and checks it against the entry, and only then
 * builds headers. The store is the one piece of shared state; the rest is computed anew for each
 * request.
 */
#include "desktop/settings/media_route.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "base/strings.h"
#include "fileutil/root.h"

namespace kestrune::desktop {

namespace detail {

namespace {

bool TSpecial(unsigned char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(char(c)) != std::string_view::npos;
}

bool TokenChar(unsigned char c) {
  return c > ' ' && c < 0x7F && !TSpecial(c);
}

}  // namespace

// One pass over the value picks the form before anything is written: "a.png" stays bare, "my
// logo.png" gets quotes, and a byte outside printable ASCII other than tab sends the whole value
// to the percent-encoded form.
std::string formatMediaType(std::string_view type, std::string_view param, std::string_view value) {
  std::string out = strings::ToLower(type) + "; ";
  // An empty value must not count as a token, so it comes out as a pair of quotes rather than as
  // nothing after the equals sign.
  bool needs_encoding = false, token = !value.empty();
  for (unsigned char c : value) {
    if ((c < ' ' || c > '~') && c != '\t') needs_encoding = true;
    if (!TokenChar(c)) token = false;
  }
  if (needs_encoding) {
    out += strings::ToLower(param) + "*=utf-8''";
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Bytes are taken unsigned so that the shifts index the table correctly: 0xC3 gives entries 12
    // and 3, written %C3.
    for (unsigned char c : value) {
      if (c <= ' ' || c >= 0x7F || c == '*' || c == '\'' || c == '%' || TSpecial(c)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += char(c);
      }
    }
    return out;
  }
  out += strings::ToLower(param) + "=";
  if (token) return out + std::string(value);
  out += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string httpDate(int64_t unix_seconds) {
  std::time_t t = std::time_t(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<int64_t> parseHTTPDate(std::string_view text) {
  std::string s(strings::TrimSpace(text));
  // Each format starts from a zeroed tm, since a failed strptime may already have filled some
  // fields. A match counts only when it consumes the whole string.
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    if (end != nullptr && *end == '\0') return int64_t(::timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

shell::Response Secured(shell::Response r) {
  r.headers.emplace_back("Content-Security-Policy", std::string(kMediaContentSecurityPolicy));
  return r;
}

shell::Response NotFound() {
  shell::Response r = shell::TextResponse(404, "404 page not found\n");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return Secured(std::move(r));
}

// The registered file's bytes, when it is still that file: reached with no link
// anywhere on its way, a regular file of the recorded size and modification time.
std::optional<std::string> ReadRegistered(const MediaTokenEntry& entry) {
  // Requires an absolute path with something after the slash, because the open below takes the
  // path relative to the root.
  if (entry.abs_path.size() < 2 || entry.abs_path.front() != '/') return std::nullopt;
  auto root = fileutil::Root::Open("/", fileutil::RootLinks::kRefuse);
  if (!root) return std::nullopt;
  // O_NONBLOCK keeps the open from hanging if a FIFO now stands at the path; the regular file
  // check then turns it away.
  auto file = root->OpenFile(std::string_view(entry.abs_path).substr(1), O_RDONLY | O_NONBLOCK);
  if (!file) return std::nullopt;
  auto st = file->Stat();
  if (!st || !S_ISREG(st->st_mode) || st->st_size != entry.size ||
      !Time::Unix(st->st_mtim.tv_sec, st->st_mtim.tv_nsec).Equal(entry.mod_time))
    return std::nullopt;
  auto bytes = file->ReadAll();
  // A file that grew or shrank while read is no longer the one registered.
  if (!bytes || int64_t(bytes->size()) != entry.size) return std::nullopt;
  return std::move(*bytes);
}

// Compares whole seconds, as an HTTP date carries no fraction. A missing or unreadable date, or a
// modification time at or before the epoch, means a full answer.
bool NotModified(const shell::Request& request, const Time& mod_time) {
  if (!shell::HeaderValue(request.headers, "If-None-Match").empty()) return false;
  auto since = detail::parseHTTPDate(shell::HeaderValue(request.headers, "If-Modified-Since"));
  return since && mod_time.Unix() > 0 && mod_time.Unix() <= *since;
}

}  // namespace

shell::Response ServeWorkspaceMedia(MediaTokenStore& store, const shell::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") return Secured(shell::Response{405, {}, {}});
  // The path must start with the prefix, which the middleware has checked; substr throws on a
  // shorter one.
  std::string_view rest = std::string_view(request.path).substr(kWorkspaceMediaPrefix.size());
  // Without a slash the whole rest is the token. What follows the slash is ignored, as the name
  // sent back comes from the entry.
  std::string_view token = rest.substr(0, rest.find('/'));
  if (token.empty()) return NotFound();
  auto entry = store.Get(token);
  if (!entry) return NotFound();
  auto bytes = ReadRegistered(*entry);
  if (!bytes) return NotFound();

  shell::Headers headers = {
      {"Content-Disposition", detail::formatMediaType("inline", "filename", entry->filename)},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "private, max-age=600"},
      {"Last-Modified", detail::httpDate(entry->mod_time.Unix())}};
  shell::Response r;
  // Reached only after the file passed its checks, so a changed file gives 404 even to a
  // conditional request.
  if (NotModified(request, entry->mod_time)) {
    r.status = 304;
  } else {
    r = shell::ServeBytes(request, entry->mime, *bytes);
    // An unsatisfiable range leaves here without the caching and disposition headers of a served
    // file.
    if (r.status == 416) return Secured(std::move(r));
  }
  r.headers.insert(r.headers.end(), headers.begin(), headers.end());
  return Secured(std::move(r));
}

shell::Middleware WorkspaceMediaMiddleware(MediaTokenStore& store) {
  // The store is captured by reference and must outlive the returned middleware.
  return [&store](const shell::Request& request, const shell::Handler& next) {
    if (!strings::HasPrefix(request.path, kWorkspaceMediaPrefix)) return next(request);
    return ServeWorkspaceMedia(store, request);
  };
}

}  // namespace kestrune::desktop
