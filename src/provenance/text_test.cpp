// The text format hunks are cut from.
#include "provenance/text.h"

#include <gtest/gtest.h>

namespace kestrune::provenance {
namespace {

using namespace std::string_view_literals;

TEST(ExactUTF8, RefusesWhatCannotBeWrittenBackExactly) {
  struct Case {
    std::string_view bytes;
    std::string_view refusal;  // empty: accepted
    std::string_view encoding = kEncodingUTF8;
    std::string_view eol = kEOLNone;
    bool final_newline = false;
  } cases[] = {
      // A UTF-16 mark is its own refusal even when the rest is valid UTF-8.
      {"\xFF\xFE"
       "ab"sv,
       "unsupported-encoding"},
      {"\xFE\xFF"
       "ab"sv,
       "unsupported-encoding"},
      {"\xFF\xFE"
       "a\0"sv,
       "unsupported-encoding"},
      {"a\0b"sv, "binary"},
      {"\xEF\xBB\xBF"
       "a\0"sv,
       "binary"},
      {"caf\xE9\n"sv, "unsupported-encoding"},
      {"\xED\xA0\x80"sv, "unsupported-encoding"},  // an encoded surrogate
      {"\xEF\xBB\xBF"
       "\xC0\xAF"sv,
       "unsupported-encoding"},
      {"a\r\nb\n"sv, "mixed-eol"},
      {"a\nb\rc"sv, "mixed-eol"},
      {"a\rb\r"sv, "mixed-eol"},  // carriage returns alone are refused too
      {"a\r\nb\r"sv, "mixed-eol"},
      {""sv, "", kEncodingUTF8, kEOLNone, false},
      {"\xFF"sv, "unsupported-encoding"},
      {"\xEF\xBB\xBF"sv, "", kEncodingUTF8BOM, kEOLNone, false},
      {"\xEF\xBB\xBF"
       "a\r\nb\r\n"sv,
       "", kEncodingUTF8BOM, kEOLCRLF, true},
      {"h\xC3\xA9\nx"sv, "", kEncodingUTF8, kEOLLF, false},
      {"one line"sv, "", kEncodingUTF8, kEOLNone, false},
  };
  for (const auto& c : cases) {
    auto got = exactUTF8(c.bytes);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got) << c.bytes;
      EXPECT_EQ(got.error(), c.refusal) << c.bytes;
      continue;
    }
    ASSERT_TRUE(got) << c.bytes << ": " << got.error();
    EXPECT_EQ(got->encoding, c.encoding) << c.bytes;
    EXPECT_EQ(got->bom, c.encoding == kEncodingUTF8BOM) << c.bytes;
    EXPECT_EQ(got->eol, c.eol) << c.bytes;
    EXPECT_EQ(got->final_newline, c.final_newline) << c.bytes;
    // Written back in its own format, the text gives the same bytes.
    std::string lf = got->text;
    std::erase(lf, '\r');
    EXPECT_EQ(encodeEligibleText(lf, *got), c.bytes);
  }
}

}  // namespace
}  // namespace kestrune::provenance
