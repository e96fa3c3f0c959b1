/*
 * Table tests for the address conversions and for locate. The URI tests check encoding and
 * decoding against literal strings, then check that normalURI maps varied spellings onto what
 * pathToURI produces. The locate table mixes successes and failures, told apart by whether a row
 * has an error text.
 */
#include "lsp/position.h"

#include <gtest/gtest.h>

namespace kestrune::lsp {
namespace {

TEST(URI, PathsRoundTrip) {
  struct Case {
    std::string path, uri;
  } cases[] = {
      {"/a b/x.go", "file:///a%20b/x.go"},
      {"/w/h\xC3\xA9llo.ts", "file:///w/h%C3%A9llo.ts"},
      {"/w/a-b_c.d~e$f&g+h,i;j=k@l:m", "file:///w/a-b_c.d~e$f&g+h,i;j=k@l:m"},
      {"/w/100%/#?", "file:///w/100%25/%23%3F"},
  };
  // Both directions are compared with literals, so an encoder and decoder that were wrong in
  // matching ways would still fail.
  for (const auto& c : cases) {
    EXPECT_EQ(pathToURI(c.path), c.uri);
    EXPECT_EQ(uriToPath(c.uri), c.path);
  }
  // The host is dropped from the result, so this direction does not round-trip.
  EXPECT_EQ(uriToPath("file://host/srv/x.c"), "/srv/x.c");
  EXPECT_EQ(uriToPath("not a %zz uri"), "not a %zz uri");
}

// However a server spells a file's address, it comes to the one spelling the
// client sent; what is not a file's address stays as it was.
TEST(URI, OneSpellingPerFile) {
  // Holds a space, a two-byte character and reserved characters, so the rows below can differ from
  // it in which bytes are escaped, in hex case, in scheme case and in host.
  const std::string sent = pathToURI("/w a+b@c\xC3\xBC/m~$&,;=.ts");
  struct Case {
    std::string uri, want;
  } cases[] = {
      {sent, sent},
      {"file:///w%20a%2Bb%40c%C3%BC/m%7E%24%26%2C%3B%3D.ts", sent},
      {"file:///w%20a%2bb%40c%c3%bc/m~$&,;=.ts", sent},
      {"file://localhost/w%20a+b@c%C3%BC/m~$&,;=.ts", sent},
      {"FILE:///w%20a+b@c%C3%BC/m~$&,;=.ts", sent},
      {"file:///a%3Fb", "file:///a%3Fb"},
      {"file:///a?query", "file:///a?query"},
      {"file://server/share/x.c", "file://server/share/x.c"},
      {"untitled:Untitled-1", "untitled:Untitled-1"},
      {"file:///bad%zzescape", "file:///bad%zzescape"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalURI(c.uri), c.want) << c.uri;
}

// The first two rows show the units: the text before "world" is 6 UTF-16 units but 7 bytes, as its
// accented letter takes two bytes. An empty symbol matches at column 0, even on the empty line
// after a final newline.
TEST(Locate, Table) {
  struct Case {
    std::string content;
    int64_t line;
    std::string symbol, encoding;
    int64_t want_line = 0, want_char = 0;
    std::string err;
  } cases[] = {
      {"h\xC3\xA9llo world\n", 1, "world", "utf-16", 0, 6, ""},
      {"h\xC3\xA9llo world\n", 1, "world", "utf-8", 0, 7, ""},
      {"x \xF0\x9F\x98\x80 y", 1, "y", "", 0, 5, ""},  // a code point past U+FFFF is two units
      {"\xFF y", 1, "y", "utf-16", 0, 2, ""},          // an invalid byte is one unit
      {"a\r\nbb cc\r\n", 2, "cc", "utf-16", 1, 3, ""},
      {"a\nb\n", 3, "", "utf-16", 2, 0, ""},
      {"a\nb\n", 4, "a", "utf-16", 0, 0, "line 4 out of range (file has 3 lines)"},
      {"a", 0, "a", "utf-16", 0, 0, "line 0 out of range (file has 1 lines)"},
      {"call(x)\n", 1, "Call", "utf-16", 0, 0, "symbol \"Call\" not found on line 1"},
      {"f(f)", 1, "f", "utf-16", 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto pos = locate(c.content, c.line, c.symbol, c.encoding);
    if (!c.err.empty()) {
      ASSERT_FALSE(pos) << c.content;
      EXPECT_EQ(pos.error().Text(), c.err);
      // A failed result holds no position, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(pos) << c.content << ": " << pos.error().Text();
    EXPECT_EQ(pos->line, c.want_line) << c.content;
    EXPECT_EQ(pos->character, c.want_char) << c.content;
  }
}

}  // namespace
}  // namespace kestrune::lsp
