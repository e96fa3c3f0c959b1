/*
 * Feeds ProviderExcerpt texts a remote service might send and compares the whole result, first as
 * a table against one fixed list of secrets, then on lengths around the 512-character limit.
 * Redaction, replacement of control characters, trimming and cutting all run in one call, and the
 * last check depends on their order.
 */
#include "provider/excerpt.h"

#include <gtest/gtest.h>

using namespace std::string_view_literals;

namespace kestrune::provider {
namespace {

TEST(ProviderExcerpt, HostileTexts) {
  // The empty entry has to be skipped, since a search for it would match at the start of any text.
  // The third key holds a quote, a backslash and an accent, so its JSON forms differ from its
  // bytes as sent.
  const std::vector<std::string> secrets = {"sk-abc123", "pr0xy/pa@ss", "sk-\"q\\t\u00e9", ""};
  struct Case {
    std::string_view name, in, want;
  } cases[] = {
      {"plain", "model not found", "model not found"},
      {"key anywhere, as often as it comes", "sk-abc123 is invalid (sk-abc123)",
       "[redacted] is invalid ([redacted])"},
      {"proxy password", "proxy said pr0xy/pa@ss", "proxy said [redacted]"},
      {"a key with a quote, a backslash, an accent or a slash, as sent and as JSON writes it",
       R"(sent sk-"q\té, echoed "sk-\"q\\té" or "sk-\"q\\t\u00e9", escaped slash pr0xy\/pa@ss)",
       "sent [redacted], echoed \"[redacted]\" or \"[redacted]\", escaped slash [redacted]"},
      {"colour and cursor escapes", "\x1b[31mred\x1b[0m\x1b[2J", "\uFFFD[31mred\uFFFD[0m\uFFFD[2J"},
      {"OSC hyperlink ended by BEL", "\x1b]8;;http://evil\x07" "click", "\uFFFD]8;;http://evil\uFFFDclick"},
      {"C1 control (8-bit CSI)", "a\xC2\x9B" "31mb", "a\uFFFD31mb"},
      {"line breaks cannot forge a log line", "oops\r\nlevel=INFO msg=fine", "oops  level=INFO msg=fine"},
      {"NUL and DEL", "a\0b\x7f"sv, "a\uFFFDb\uFFFD"},
      {"bidirectional override", "txt.\u202Eexe", "txt.\uFFFDexe"},
      {"invalid UTF-8", "a\xFF\xFEz", "a\uFFFD\uFFFDz"},
      {"blanks around are trimmed", " \t quota exceeded \n", "quota exceeded"},
      {"Chinese and emoji kept", "模型不存在 😀", "模型不存在 😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProviderExcerpt(c.in, secrets), c.want) << c.name;
}

TEST(ProviderExcerpt, CutAtFiveHundredTwelveCharacters) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "中";
  std::string want;
  for (int i = 0; i < 512; ++i) want += "中";
  // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, so 1536
  // bytes are kept.
  EXPECT_EQ(ProviderExcerpt(text, {}), want + "...");
  EXPECT_EQ(ProviderExcerpt(std::string(512, 'a'), {}), std::string(512, 'a'));
  // A key that straddles the cut is redacted before the cut is made.
  const std::string key = "sk-" + std::string(40, 'k');
  // 500 letters and a 43-character key make 543, so cutting first would leave 12 characters of the
  // key standing. Redacted first, the text is 510 long and gets no "...".
  const std::string shown = ProviderExcerpt(std::string(500, 'a') + key, {key});
  EXPECT_EQ(shown, std::string(500, 'a') + "[redacted]");
}

}  // namespace
}  // namespace kestrune::provider
