// Go's url.ParseRequestURI, as far as the address rules need it: an absolute request
// address split into scheme, authority, path and query, where a "#" is part of the
// path. Errors read as Go's: `parse "x": invalid URI for request`.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::updatecontract::detail {

struct RequestURI {
  std::string scheme;  // lower-cased
  std::string opaque;  // "https:x" without "//"
  bool has_user = false;
  std::string host;  // host[:port] as written
  std::string path;  // as written
  std::string raw_query;
  bool force_query = false;  // a "?" with nothing after it
};

Result<RequestURI> ParseRequestURI(std::string_view raw);

// Whether Go writes c unescaped in a URL path: letters, digits and "-._~$&+,/:;=@".
bool PathByteUnescaped(unsigned char c);

}  // namespace kestrune::updatecontract::detail
