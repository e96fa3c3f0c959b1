#include "lsp/position.h"

#include <cctype>

#include "base/format.h"
#include "base/strings.h"

namespace kestrune::lsp {
namespace {

bool keptInURI(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s with its %XX escapes decoded; nullopt for a malformed escape.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool schemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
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
  std::string_view rest = uri;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t colon = rest.find(':');
  bool has_scheme = colon != std::string_view::npos && colon > 0;
  for (size_t i = 0; has_scheme && i < colon; ++i) has_scheme = schemeChar(rest[i], i == 0);
  if (has_scheme) {
    rest.remove_prefix(colon + 1);
    if (!strings::HasPrefix(rest, "/")) return "";  // an opaque URI has no path
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (strings::HasPrefix(rest, "//")) {
    size_t slash = rest.find('/', 2);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto path = unescape(rest);
  if (!path) return std::string(uri);
  return *path;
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
