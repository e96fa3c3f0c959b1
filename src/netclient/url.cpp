#include "netclient/url.h"

#include "base/strings.h"
#include "netclient/net_error.h"

namespace kestrune::netclient {
namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

namespace {

Error ParseError(std::string_view raw, std::string_view why) {
  std::string shown = RedactMalformedURL(raw);
  std::string reason(why);
  // The quoted piece of a host split inside a user information is part of it.
  if (shown != RedactURL(raw)) {
    const size_t open = reason.find(" \"");
    const size_t close = reason.rfind('"');
    if (open != std::string::npos && close > open + 1) reason.erase(open, close + 1 - open);
  }
  std::string text = Sprintf("parse %q: %s", shown, reason);
  return Error::WithDetail(std::move(text), URLParseFailure{std::move(shown)});
}

Result<std::string> Unescape(std::string_view raw, std::string_view s) {
  auto out = PercentDecode(s);
  if (!out) return Fail(ParseError(raw, "invalid URL escape"));
  return std::move(*out);
}

// Go's escaping of user names and passwords.
std::string EscapeUserinfo(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)) || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool ValidHostByte(unsigned char c) {
  if (c < 0x21 || c == 0x7f) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return false;
    default:
      return true;
  }
}

Error ParseHost(std::string_view raw, std::string_view host) {
  std::string_view port;
  if (strings::HasPrefix(host, "[")) {
    ptrdiff_t close = strings::LastIndexByte(host, ']');
    if (close < 0) return ParseError(raw, "missing ']' in host");
    std::string_view after = host.substr(static_cast<size_t>(close) + 1);
    if (!after.empty()) {
      if (after[0] != ':') return ParseError(raw, Sprintf("invalid port %q after host", after));
      port = after;
    }
  } else {
    ptrdiff_t colon = strings::LastIndexByte(host, ':');
    if (colon >= 0) port = host.substr(static_cast<size_t>(colon));
    for (unsigned char c : host.substr(0, colon >= 0 ? static_cast<size_t>(colon) : host.size())) {
      if (!ValidHostByte(c)) {
        return ParseError(raw,
                          Sprintf("invalid character %q in host name", std::string(1, static_cast<char>(c))));
      }
    }
  }
  for (char c : port.size() > 1 ? port.substr(1) : std::string_view()) {
    if (!IsDigit(c)) return ParseError(raw, Sprintf("invalid port %q after host", port));
  }
  return {};
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (strings::HasPrefix(h, "[")) {
    ptrdiff_t close = strings::IndexByte(h, ']');
    if (close >= 0) return std::string(h.substr(1, static_cast<size_t>(close) - 1));
    return std::string(h.substr(1));
  }
  ptrdiff_t colon = strings::LastIndexByte(h, ':');
  return std::string(colon >= 0 ? h.substr(0, static_cast<size_t>(colon)) : h);
}

std::string URL::Port() const {
  std::string_view h = host;
  ptrdiff_t close = strings::LastIndexByte(h, ']');
  ptrdiff_t colon = strings::LastIndexByte(h, ':');
  if (colon < 0 || colon < close) return "";
  return std::string(h.substr(static_cast<size_t>(colon) + 1));
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!opaque.empty()) return out + opaque + rest;
  if (!scheme.empty() || !host.empty() || has_user) {
    out += "//";
    if (has_user) {
      out += EscapeUserinfo(username);
      if (has_password) out += ":" + EscapeUserinfo(password);
      out += "@";
    }
    out += host;
  }
  return out + rest;
}

namespace {
bool UserReadAsScheme(const URL& u) {
  return !u.scheme.empty() && u.host.empty() && !u.has_user &&
         (u.opaque + u.rest).find('@') != std::string::npos;
}
}  // namespace

std::string SchemeForMessage(const URL& u) {
  return UserReadAsScheme(u) ? std::string() : u.scheme;
}

std::string URL::Redacted() const {
  if (UserReadAsScheme(*this)) {
    const std::string s = String();
    return s.substr(s.rfind('@') + 1);
  }
  URL copy = *this;
  copy.has_user = false;
  copy.has_password = false;
  copy.username.clear();
  copy.password.clear();
  return copy.String();
}

std::string RedactURL(std::string_view raw) {
  ptrdiff_t sep = strings::Index(raw, "://");
  // Without a scheme ("user:pass@proxy:3128", as proxy variables are often written)
  // the text starts with the authority.
  size_t start = sep < 0 ? 0 : static_cast<size_t>(sep) + 3;
  size_t end = raw.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = raw.size();
  std::string_view authority = raw.substr(start, end - start);
  ptrdiff_t at = strings::LastIndexByte(authority, '@');
  // An '@' after the authority may end a password that holds an unescaped '/', '?'
  // or '#' ("user:p@ss/w0rd@host" reads as host "ss"): when user information or a
  // ':' stands before it, everything up to that '@' may be part of a password.
  std::string_view after = raw.substr(end);
  if (const size_t late_at = after.rfind('@'); late_at != std::string_view::npos) {
    if (at >= 0 || after.substr(0, late_at).find(':') != std::string_view::npos) return RedactMalformedURL(raw);
  }
  if (at < 0) return std::string(raw);
  return std::string(raw.substr(0, start)) + std::string(authority.substr(static_cast<size_t>(at) + 1)) +
         std::string(raw.substr(end));
}

std::string RedactMalformedURL(std::string_view raw) {
  const size_t at = raw.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  const size_t sep = raw.substr(0, at).find("://");
  const size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  return std::string(raw.substr(0, start)) + std::string(raw.substr(at + 1));
}

Result<URL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail(ParseError(raw, "net/url: invalid control character in URL"));
  }
  URL u;
  std::string_view rest = raw;
  // Scheme: a letter, then letters, digits, '+', '-', '.', up to the first ':'.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(ParseError(raw, "missing protocol scheme"));
      u.scheme = strings::ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!u.scheme.empty() && !strings::HasPrefix(rest, "/")) {
    // "scheme:opaque", e.g. "localhost:3128" read as scheme "localhost".
    size_t q = rest.find_first_of("?#");
    u.opaque = std::string(rest.substr(0, q));
    u.rest = q == std::string_view::npos ? "" : std::string(rest.substr(q));
    return u;
  }
  if (u.scheme.empty()) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Fail(ParseError(raw, "first path segment in URL cannot contain colon"));
    }
  }
  if (strings::HasPrefix(rest, "//")) {
    rest = rest.substr(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    ptrdiff_t at = strings::LastIndexByte(authority, '@');
    if (at >= 0) {
      std::string_view userinfo = authority.substr(0, static_cast<size_t>(at));
      authority = authority.substr(static_cast<size_t>(at) + 1);
      auto [user, pass, has_pass] = strings::Cut(userinfo, ":");
      u.has_user = true;
      u.username = TRY(Unescape(raw, user));
      if (has_pass) {
        u.has_password = true;
        u.password = TRY(Unescape(raw, pass));
      }
    }
    TRY(ParseHost(raw, authority));
    u.host = std::string(authority);
  }
  u.rest = std::string(rest);
  return u;
}

}  // namespace kestrune::netclient
