#include <gtest/gtest.h>

#include "base/strings.h"

namespace kestrune::strings {
namespace {

TEST(UnicodeClasses, LetterDigitGraphic) {
  struct Case {
    char32_t r;
    bool letter, digit, graphic;
  } cases[] = {
      {U'a', true, false, true},     {U'Z', true, false, true},     {U'7', false, true, true},
      {U' ', false, false, true},    {U'\t', false, false, false},  {U'-', false, false, true},
      {U'中', true, false, true},    {U'٣', false, true, true},     // Arabic-Indic three (Nd)
      {U'²', false, false, true},    // superscript two is No, not Nd
      {U'\u0301', false, false, true},  // combining acute (Mn)
      {U'\u00A0', false, false, true},  // no-break space (Zs)
      {U'\u200B', false, false, false},  // zero-width space (Cf)
      {U'\u2028', false, false, false},  // line separator (Zl)
      {U'\uE000', false, false, false},  // private use
      {0xD800, false, false, false},     // a surrogate is no rune
      {0x110000, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLetter(c.r), c.letter) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsDigit(c.r), c.digit) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsGraphic(c.r), c.graphic) << std::hex << static_cast<uint32_t>(c.r);
  }
}

TEST(UnicodeClasses, FormatCharacters) {
  const char32_t format[] = {0x00AD, 0x200B, 0x200D, 0x200E, 0x202E, 0x2066, 0xFEFF, 0xE0041};
  for (char32_t r : format) EXPECT_TRUE(IsFormat(r)) << std::hex << static_cast<uint32_t>(r);
  const char32_t other[] = {U'a', U' ', U'\t', 0x7F, 0x0085, 0x00A0, 0x2028, 0xD800, 0x110000};
  for (char32_t r : other) EXPECT_FALSE(IsFormat(r)) << std::hex << static_cast<uint32_t>(r);
}

TEST(UnicodeClasses, CJKScriptsAsOfUnicode15) {
  struct Case {
    char32_t r;
    bool want;
  } cases[] = {
      {U'中', true},  {0x3400, true},  {0x20000, true}, {U'あ', true}, {U'カ', true},
      {U'한', true},  {0x1100, true},  // Hangul jamo
      {0x30FC, false},                   // the prolonged sound mark is Common
      {U'a', false},  {U'。', false},  {0x2EBF0, false},  // Extension I came in 15.1
      {0xD800, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCJKScript(c.r), c.want) << std::hex << static_cast<uint32_t>(c.r);
}

}  // namespace
}  // namespace kestrune::strings
