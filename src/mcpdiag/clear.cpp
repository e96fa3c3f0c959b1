// Taking authentication material out of a server's settings. An address's query is
// rebuilt in the form encoding (keys sorted) only when a parameter went, so an
// address without material comes back byte for byte.
#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "mcpdiag/auth.h"

namespace kestrune::mcpdiag {
namespace {

// Accepts both letter cases; -1 marks a character that is no hex digit, so callers test for >= 0
// before using the value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component decoded: '+' is a blank, %XX a byte; nullopt for a bad escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else if (i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the byte '/'. The index then skips the two digits, and the
      // loop's own step passes the '%'.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Letters, digits and "-_.~" stay as they are. Each other byte is written by itself, so a two-byte
// "é" becomes "%C3%A9".
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // isalnum needs a value in the unsigned char range, and the shift below needs one that is not
    // negative.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// What a URL parser would refuse: control bytes, blanks and broken escapes.
bool parses(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    // As unsigned, the bytes of UTF-8 text lie above 0x7f and pass; as a negative char they would
    // fall under the 0x20 test.
    const auto c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    if (c == '%' && !(i + 2 < url.size() && hexValue(url[i + 1]) >= 0 && hexValue(url[i + 2]) >= 0))
      return false;
  }
  return true;
}

// Gives nullopt both for an empty map and for one whose entries all went. The flag is set but
// never reset here, so one flag can collect the result of several calls.
std::optional<StringMap> clearAuthMap(const StringMap& m, bool& removed) {
  if (m.empty()) return std::nullopt;
  StringMap out;
  for (const auto& [name, value] : m) {
    if (isAuthish(name) || containsExplicitAuthMaterial(value)) {
      removed = true;
      continue;
    }
    out[name] = value;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::pair<std::string, bool> clearAuthURL(std::string_view url) {
  const std::string trimmed(strings::TrimSpace(url));
  const size_t q = trimmed.find('?');
  // The caller's own text goes back, not the trimmed copy, so an address that is not handled keeps
  // its outer blanks.
  if (!looksLikeHTTPURL(trimmed) || !parses(trimmed) || q == std::string::npos)
    return {std::string(url), false};
  const size_t hash = trimmed.find('#', q);
  const std::string query =
      trimmed.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::vector<std::pair<std::string, std::string>> kept;
  bool removed = false;
  for (const std::string& pair : strings::Split(query, "&")) {
    // Pairs skipped here or for a bad escape do not set removed. On their own they leave the
    // address as it was; once another pair goes, they are absent from the rebuilt query.
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    auto cut = strings::Cut(pair, "=");
    auto key = queryUnescape(cut.before);
    auto value = queryUnescape(cut.after);
    if (!key || !value) continue;
    // The decoded key is tested, so an escaped spelling of a name is matched too.
    if (isAuthQueryKey(*key)) {
      removed = true;
    } else {
      kept.emplace_back(*std::move(key), *std::move(value));
    }
  }
  if (!removed) return {std::string(url), false};
  // Stable, so repeated keys keep the order of their values, which a server may read as a list.
  std::stable_sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string encoded;
  for (const auto& [key, value] : kept) {
    if (!encoded.empty()) encoded += '&';
    encoded += queryEscape(key) + "=" + queryEscape(value);
  }
  std::string out = trimmed.substr(0, q);
  if (!encoded.empty()) out += "?" + encoded;
  if (hash != std::string::npos) out += trimmed.substr(hash);
  return {out, true};
}

}  // namespace

ClearedAuth ClearAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url) {
  ClearedAuth out;
  out.headers = clearAuthMap(headers, out.changed);
  out.env = clearAuthMap(env, out.changed);
  auto [cleaned, url_changed] = clearAuthURL(url);
  out.url = std::move(cleaned);
  // The address reports its change separately, so it is joined to what the two maps have already
  // set.
  out.changed = out.changed || url_changed;
  return out;
}

}  // namespace kestrune::mcpdiag
