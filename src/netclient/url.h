// The parts of a URL that proxy choice and error messages need, parsed as Go's
// net/url parses them, and a redacted form that never shows user information.
#pragma once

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

// raw with the user information of an authority ("scheme://user:pass@host", or
// "user:pass@host" without a scheme) removed, whether or not the rest parses.
std::string RedactURL(std::string_view raw);

}  // namespace kestrune::netclient
