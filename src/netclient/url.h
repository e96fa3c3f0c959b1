// The parts of a URL that proxy choice and error messages need, parsed as Go's
// net/url parses them, and a redacted form that never shows user information.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::netclient {

struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;  // "mailto:x" style, after the scheme, when there is no "//"
  bool has_user = false;
  std::string username;  // decoded
  bool has_password = false;
  std::string password;  // decoded
  std::string host;      // host or host:port; IPv6 literals in brackets
  std::string rest;      // path, query and fragment as written

  // The host without port and brackets.
  std::string Hostname() const;
  // The port, or "".
  std::string Port() const;
  // The URL with user information encoded again.
  std::string String() const;
  // The URL without any user information, for messages and logs.
  std::string Redacted() const;
};

// Fails for a malformed URL, with Go's wording; the text in the message has its user
// information removed.
Result<URL> ParseURL(std::string_view raw);

// s with its %XX escapes decoded; nullopt for a '%' without two hex digits.
std::optional<std::string> PercentDecode(std::string_view s);

// u's scheme as a message may show it: empty when u was written "user:pass@host"
// without a scheme, which reads the user name as the scheme.
std::string SchemeForMessage(const URL& u);

// raw with the user information of an authority ("scheme://user:pass@host", or
// "user:pass@host" without a scheme) removed, whether or not the rest parses. An '@'
// after the authority, with user information or a ':' before it, may end a password
// that holds an unescaped '/', '?' or '#': then everything up to that '@' goes.
std::string RedactURL(std::string_view raw);

// For text that does not parse as a URL: everything between the scheme and the last
// '@' goes, since a user name or password with an unescaped '/', '?' or '#' ends
// the authority early and RedactURL would miss it.
std::string RedactMalformedURL(std::string_view raw);

}  // namespace kestrune::netclient
