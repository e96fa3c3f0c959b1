/*
 * Tests the asset handlers by calling them directly with requests built by hand. One table of
 * cases runs against both the handler that owns its bytes and the one that holds views, so the two
 * must answer alike. A second test puts recording middleware in front of the same files to check
 * the order and the early answer.
 */
#include "platform/shell/assets.h"

#include <gtest/gtest.h>

namespace kestrune::shell {
namespace {

// Each byte of data.bin is the digit of its own offset, so a body such as "789" shows at once
// which range was cut.
Handler Files10() {
  return ServeFiles({{"index.html", "<p>hi</p>"}, {"data.bin", "0123456789"}});
}

TEST(ServeFiles, StatusHeadersAndRanges) {
  struct Case {
    std::string method, path, range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"GET", "/", "", 200, "<p>hi</p>", ""},
      {"GET", "/data.bin", "", 200, "0123456789", ""},
      {"HEAD", "/data.bin", "", 200, "", ""},
      {"GET", "/data.bin", "bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"GET", "/data.bin", "bytes=7-", 206, "789", "bytes 7-9/10"},
      {"GET", "/data.bin", "bytes=-3", 206, "789", "bytes 7-9/10"},
      {"GET", "/data.bin", "bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"GET", "/data.bin", "bytes=10-", 416, "range not satisfiable", "bytes */10"},
      // Several ranges, or ones this server does not read, get the whole body.
      {"GET", "/data.bin", "bytes=0-1,4-5", 200, "0123456789", ""},
      {"GET", "/data.bin", "bytes=4-2", 200, "0123456789", ""},
      {"GET", "/data.bin", "items=1-2", 200, "0123456789", ""},
      {"GET", "/missing", "", 404, "not found", ""},
      {"GET", "/../index.html", "", 404, "not found", ""},
      {"POST", "/data.bin", "", 405, "method not allowed", ""},
  };
  // The files the program holds (the page compiled into it) are served as copies are.
  const std::string data = "0123456789";
  // data is declared before the handlers because the second one keeps a view into it.
  const std::pair<const char*, Handler> handlers[] = {
      {"copies", Files10()},
      {"held", ServeStaticFiles({{"index.html", "<p>hi</p>"}, {"data.bin", std::string_view(data)}})},
  };
  for (const auto& [kind, h] : handlers) {
    SCOPED_TRACE(kind);
    for (const auto& c : cases) {
      Request r{c.method, c.path, {}, ""};
      // The lower-case name checks that the lookup of "Range" folds case; a case with no range
      // sends no header.
      if (!c.range.empty()) r.headers.emplace_back("range", c.range);
      Response got = h(r);
      SCOPED_TRACE(c.method + " " + c.path + " " + c.range);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.body, c.body);
      // An empty expectation means that the header is absent, as HeaderValue gives empty text for
      // that.
      EXPECT_EQ(HeaderValue(got.headers, "Content-Range"), c.content_range);
    }
    Response html = h(Request{"GET", "/index.html", {}, ""});
    EXPECT_EQ(HeaderValue(html.headers, "content-type"), "text/html; charset=utf-8");
    // "<p>hi</p>" is nine bytes.
    EXPECT_EQ(HeaderValue(html.headers, "Content-Length"), "9");
  }
}

TEST(Chain, MiddlewareRunsInOrderAndMayAnswer) {
  std::vector<std::string> seen;
  auto tag = [&](std::string name) {
    // name is copied because the parameter is gone once tag returns; seen is shared by reference,
    // so both middlewares write to one list.
    return [&seen, name](const Request& r, const Handler& next) {
      seen.push_back(name);
      // Returning without calling next keeps the request from the file handler.
      if (name == "guard" && r.path == "/secret") return TextResponse(404, "hidden");
      return next(r);
    };
  };
  Handler h = Chain({tag("first"), tag("guard")}, Files10());
  EXPECT_EQ(h(Request{"GET", "/secret", {}, ""}).body, "hidden");
  EXPECT_EQ(h(Request{"GET", "/data.bin", {}, ""}).status, 200);
  // The guard records itself before it decides, so the hidden request leaves two entries as well.
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "guard", "first", "guard"}));
}

}  // namespace
}  // namespace kestrune::shell
