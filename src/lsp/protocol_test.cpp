/*
 * Feeds literal JSON through the parsers and compares the results with plain values. The locations
 * table covers single, list, link and malformed answers; the diagnostics test runs decoding and
 * formatting together, so its expected string covers both.
 */
#include "lsp/protocol.h"

#include <gtest/gtest.h>

namespace kestrune::lsp {
namespace {

// Takes the value without checking for a parse error, so the text passed in must be valid JSON.
Json J(std::string_view text) {
  return ParseJson(text).value();
}

TEST(ParseLocations, Shapes) {
  struct Case {
    std::string result;
    std::vector<std::pair<std::string, int64_t>> want;  // uri, start line
  } cases[] = {
      {"null", {}},
      {"[]", {}},
      {"{\"range\":{}}", {}},
      {"{\"uri\":\"file:///a\",\"range\":{\"start\":{\"line\":3,\"character\":1}}}", {{"file:///a", 3}}},
      {"[{\"uri\":\"file:///a\",\"range\":{\"start\":{\"line\":1}}},{\"uri\":\"file:///b\"}]",
       {{"file:///a", 1}, {"file:///b", 0}}},
      {"[{\"targetUri\":\"file:///t\",\"targetRange\":{\"start\":{\"line\":4}},"
       "\"targetSelectionRange\":{\"start\":{\"line\":9}}},{\"targetUri\":\"\"}]",
       {{"file:///t", 4}}},
      {"[{\"uri\":5}]", {}},
      {"\"text\"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, int64_t>> got;
    // Reduces each location to its URI and start line; the link row thereby shows that targetRange
    // (4) is used, not targetSelectionRange (9).
    for (const auto& loc : parseLocations(J(c.result))) got.emplace_back(loc.uri, loc.range.start.line);
    EXPECT_EQ(got, c.want) << c.result;
  }
}

TEST(Hover, ContentShapes) {
  EXPECT_EQ(markedToText(J("[\"a\",\"\",{\"language\":\"text\",\"value\":\"b\"}]")), "a\nb");
  EXPECT_EQ(markedToText(J("{\"kind\":\"markdown\",\"value\":\"**x**\"}")), "**x**");
  EXPECT_EQ(markedToText(J("null")), "");
  EXPECT_EQ(markedToText(J("3")), "");
  EXPECT_EQ(parseHover(J("{\"contents\":\"  int f()\\n\"}")), "int f()");
  EXPECT_EQ(parseHover(J("{\"contents\":[]}")), "");
  EXPECT_EQ(parseHover(J("null")), "");
}

TEST(FormatDiagnostics, Lines) {
  EXPECT_EQ(formatDiagnostics("a.go", {}), "no diagnostics for a.go");
  auto list =
      decodeDiagnostics(J("[{\"range\":{\"start\":{\"line\":2,\"character\":4}},\"severity\":2,"
                          "\"source\":\"vet\",\"message\":\" unused \\n\"},"
                          "{\"message\":\"bad\"},{\"severity\":9,\"message\":\"odd\"}]"));
  // Must stop the test on failure, since the list is dereferenced next.
  ASSERT_TRUE(list);
  // Severities 0 (absent) and 9 both print as "error", and an absent source leaves out the
  // brackets.
  EXPECT_EQ(formatDiagnostics("a.go", *list),
            "3 diagnostic(s) in a.go:\n3:5 warning [vet] unused\n1:1 error bad\n1:1 error odd");
  EXPECT_FALSE(decodeDiagnostics(J("[{\"severity\":\"high\"}]")));
}

}  // namespace
}  // namespace kestrune::lsp
