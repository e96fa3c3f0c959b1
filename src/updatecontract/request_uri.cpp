/*
 * Takes an address apart by shrinking one view: the scheme comes off the front, the query off the
 * end, then the authority, and what is left is the path. Apart from the lower-cased scheme, pieces
 * are copied as written: percent escapes are checked for form but not decoded, so callers compare
 * raw text. The first broken rule ends the parse, and ParseRequestURI puts the quoted address in
 * front of its error.
 */
#include "updatecontract/request_uri.h"

#include "base/strings.h"

namespace kestrune::updatecontract::detail {
namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The scheme and what follows its ":"; no scheme when the text does not start with one.
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // These characters may continue a scheme but not begin one, so "1a:x" has no scheme.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error::New("missing protocol scheme"));
      return std::pair{strings::ToLower(raw.substr(0, i)), raw.substr(i + 1)};
    }
    // Any other byte ends the search, so the colon in "/a:b" is not taken for the end of a scheme.
    break;
  }
  return std::pair{std::string(), raw};
}

Error checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside s. The message quotes at most three characters: "%zz" in full,
    // but "%4" when the text ends there.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return Errorf("invalid URL escape %q", std::string(s.substr(i, std::min<size_t>(3, s.size() - i))));
    }
  }
  return {};
}

bool hostByteAllowed(unsigned char c) {
  // Bytes from 0x80 up pass, which lets non-ASCII host names through. "%" passes too, because
  // checkHost has tested the escapes by then.
  return c >= 0x80 || isAlnum(c) || strings::Contains("-_.~!$&'()*+,;=:[]<>\"%", std::string(1, c));
}

bool validPort(std::string_view colon_port) {
  // No port and a lone ":" are both accepted; the digits are not checked for range.
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error checkHost(std::string_view host) {
  std::string_view colon_port;
  if (strings::HasPrefix(host, "[")) {
    // Colons inside the brackets belong to the address, so only what follows the last "]" can be a
    // port: "[::1]:80" leaves ":80".
    const ptrdiff_t close = strings::LastIndexByte(host, ']');
    if (close < 0) return Error::New("missing ']' in host");
    colon_port = host.substr(static_cast<size_t>(close) + 1);
  } else if (const ptrdiff_t colon = strings::LastIndexByte(host, ':'); colon >= 0) {
    colon_port = host.substr(static_cast<size_t>(colon));
  }
  if (!validPort(colon_port)) return Errorf("invalid port %q after host", std::string(colon_port));
  TRY(checkEscapes(host));
  for (unsigned char c : host) {
    if (!hostByteAllowed(c))
      return Errorf("invalid character %q in host name", std::string(1, static_cast<char>(c)));
  }
  return {};
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!isAlnum(c) && !strings::Contains("-._:~!$&'()*+,;=%@", std::string(1, static_cast<char>(c))))
      return false;
  }
  return true;
}

Error parseAuthority(std::string_view authority, RequestURI* u) {
  // The last "@" divides the authority: "a@b@h" has the host "h" and the userinfo "a@b".
  const ptrdiff_t at = strings::LastIndexByte(authority, '@');
  std::string_view host = at < 0 ? authority : authority.substr(static_cast<size_t>(at) + 1);
  TRY(checkHost(host));
  u->host = std::string(host);
  if (at < 0) return {};
  std::string_view userinfo = authority.substr(0, static_cast<size_t>(at));
  if (!validUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  TRY(checkEscapes(userinfo));
  u->has_user = true;
  return {};
}

Result<RequestURI> parse(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail(Error::New("net/url: invalid control character in URL"));
  }
  if (raw.empty()) return Fail(Error::New("empty url"));
  RequestURI u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto [scheme, rest] = TRY(splitScheme(raw));
  u.scheme = std::move(scheme);
  if (strings::HasSuffix(rest, "?") && strings::Count(rest, "?") == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without a leading slash, text after a scheme is kept as opaque, and text with no scheme is
  // refused.
  if (!strings::HasPrefix(rest, "/")) {
    if (u.scheme.empty()) return Fail(Error::New("invalid URI for request"));
    u.opaque = std::string(rest);
    return u;
  }
  // The scheme is required here: "//h/p" alone stays a path and its host remains empty.
  if (!u.scheme.empty() && strings::HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    TRY(parseAuthority(authority, &u));
  }
  TRY(checkEscapes(rest));
  u.path = std::string(rest);
  return u;
}

}  // namespace

bool PathByteUnescaped(unsigned char c) {
  return isAlnum(c) || strings::Contains("-._~$&+,/:;=@", std::string(1, static_cast<char>(c)));
}

Result<RequestURI> ParseRequestURI(std::string_view raw) {
  auto u = parse(raw);
  if (!u) return Fail(Errorf("parse %q: %w", std::string(raw), u.error()));
  return u;
}

}  // namespace kestrune::updatecontract::detail
