/*
 * Turns a numeric HTTP status into display text by scanning a fixed table of reason phrases, with
 * a generic wording for codes the table does not hold; it keeps no state between calls.
 */
#include "netclient/status.h"

#include <string_view>
#include <utility>

#include "base/format.h"

namespace kestrune::netclient {

// Takes any int without a range check and has no failure result: 404 gives "404 Not Found", while
// 0 finds no row and gives "0 status code 0".
std::string StatusLine(int code) {
  // Static, so the table is set up once and then only read; the views point at string literals,
  // which live as long as the program. The phrases go into the result verbatim, so rewording one,
  // such as 413's, changes what callers get. Codes left out, 205 for example, take the fallback
  // below.
  static const std::pair<int, std::string_view> kReasons[] = {{200, "OK"},
                                                              {201, "Created"},
                                                              {202, "Accepted"},
                                                              {203, "Non-Authoritative Information"},
                                                              {204, "No Content"},
                                                              {206, "Partial Content"},
                                                              {300, "Multiple Choices"},
                                                              {301, "Moved Permanently"},
                                                              {302, "Found"},
                                                              {303, "See Other"},
                                                              {304, "Not Modified"},
                                                              {307, "Temporary Redirect"},
                                                              {308, "Permanent Redirect"},
                                                              {400, "Bad Request"},
                                                              {401, "Unauthorized"},
                                                              {402, "Payment Required"},
                                                              {403, "Forbidden"},
                                                              {404, "Not Found"},
                                                              {405, "Method Not Allowed"},
                                                              {406, "Not Acceptable"},
                                                              {407, "Proxy Authentication Required"},
                                                              {408, "Request Timeout"},
                                                              {409, "Conflict"},
                                                              {410, "Gone"},
                                                              {413, "Request Entity Too Large"},
                                                              {415, "Unsupported Media Type"},
                                                              {418, "I'm a teapot"},
                                                              {422, "Unprocessable Entity"},
                                                              {429, "Too Many Requests"},
                                                              {451, "Unavailable For Legal Reasons"},
                                                              {500, "Internal Server Error"},
                                                              {501, "Not Implemented"},
                                                              {502, "Bad Gateway"},
                                                              {503, "Service Unavailable"},
                                                              {504, "Gateway Timeout"}};
  // The first match wins, so a second row for the same code would never be reached. The rows are
  // in ascending order, but the scan does not depend on it. The phrase is passed to %s as a
  // string_view, which Sprintf has to accept; C's own printf family could not take it.
  for (const auto& [c, reason] : kReasons) {
    if (c == code) return Sprintf("%d %s", code, reason);
  }
  // The code is printed twice on purpose, keeping the number first as in the table's results: 599
  // becomes "599 status code 599".
  return Sprintf("%d status code %d", code, code);
}

}  // namespace kestrune::netclient
