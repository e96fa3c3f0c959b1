/*
 * Checks cuts before, inside and after a multi-byte sequence, and widths at or beyond the limits
 * of the text.
 */
#include "textutil/byte_clip.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::textutil {
namespace {

TEST(ClipStringBytes, NeverEndsInsideASequence) {
  const std::string arrow = "\xE2\x86\x92";  // 3 bytes
  // "a" plus the arrow is 4 bytes: widths 3 and 2 both fall inside the arrow and move back to 1.
  struct Case {
    std::string text;
    int64_t width;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"abc", -4, ""},
      {"a" + arrow, 4, "a" + arrow},
      {"a" + arrow, 3, "a"},
      {"a" + arrow, 2, "a"},
      {arrow + "b", 1, ""},
      {"a\xFF" "b", 2, "a\xFF"},  // a stray byte is no sequence to keep whole
  };
  for (const auto& c : cases) EXPECT_EQ(ClipStringBytes(c.text, c.width), c.want) << c.text << " " << c.width;
}

}  // namespace
}  // namespace kestrune::textutil
