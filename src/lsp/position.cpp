/*
 * Turns paths into "file" URIs and back, and a line number plus symbol text into a protocol
 * position. pathToURI is the one encoder here: normalURI decodes an address and feeds the path
 * back through it, so different escapings of one path end as equal strings. locate isolates the
 * line and gives the text before the symbol to encodeChar, which counts it in the requested units.
 */
#include "lsp/position.h"

#include <cctype>

#include "base/format.h"
#include "base/strings.h"
#include "netclient/url.h"

namespace kestrune::lsp {
namespace {

// Takes unsigned char because std::isalnum is undefined for the negative values a UTF-8 byte can
// have as a plain char.
bool keptInURI(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string pathToURI(std::string_view abs_path) {
  std::string out = "file://";
  for (unsigned char c : abs_path) {
    if (keptInURI(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

std::string uriToPath(std::string_view uri) {
  auto url = netclient::ParseURL(uri);
  if (!url) return std::string(uri);
  if (!url->opaque.empty()) return "";  // an opaque URI has no path
  std::string_view path = url->rest;
  // Cut before decoding, so an escaped "?" stays in the path: "/a%3Fb" gives "/a?b", while "/a?b"
  // gives "/a".
  path = path.substr(0, path.find_first_of("?#"));
  auto decoded = netclient::PercentDecode(path);
  if (!decoded) return std::string(uri);
  return *decoded;
}

std::string normalURI(std::string_view uri) {
  auto url = netclient::ParseURL(uri);
  if (!url || url->scheme != "file" || !url->opaque.empty()) return std::string(uri);
  // pathToURI writes no host, so an address naming another machine must not reach it.
  if (!url->host.empty() && strings::ToLower(url->host) != "localhost") return std::string(uri);
  std::string_view path = url->rest;
  // A query or fragment would be lost by the round trip: such an address is not
  // one this client sent.
  if (path.find_first_of("?#") != std::string_view::npos) return std::string(uri);
  auto decoded = netclient::PercentDecode(path);
  if (!decoded) return std::string(uri);
  return pathToURI(*decoded);
}

int64_t encodeChar(std::string_view prefix, std::string_view encoding) {
  if (encoding == "utf-8") return static_cast<int64_t>(prefix.size());
  int64_t units = 0;
  for (size_t i = 0; i < prefix.size();) {
    strings::DecodedRune r = strings::DecodeRune(prefix, i);
    // An invalid byte decodes as U+FFFD of width 1 and counts as one unit.
    units += r.rune > 0xFFFF ? 2 : 1;
    i += r.size == 0 ? 1 : r.size;
  }
  return units;
}

Result<LSPPosition> locate(std::string_view content, int64_t line, std::string_view symbol,
                           std::string_view encoding) {
  const int64_t count = static_cast<int64_t>(strings::Count(content, "\n")) + 1;
  if (line < 1 || line > count) return Fail(Errorf("line %d out of range (file has %d lines)", line, count));
  size_t start = 0;
  // The range check guarantees that each of these searches finds a newline; npos + 1 would wrap to
  // 0.
  for (int64_t i = 1; i < line; ++i) start = content.find('\n', start) + 1;
  size_t end = content.find('\n', start);
  std::string_view text =
      content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (strings::HasSuffix(text, "\r")) text.remove_suffix(1);
  const size_t at = text.find(symbol);
  if (at == std::string_view::npos) return Fail(Errorf("symbol %q not found on line %d", symbol, line));
  return LSPPosition{line - 1, encodeChar(text.substr(0, at), encoding)};
}

}  // namespace kestrune::lsp
