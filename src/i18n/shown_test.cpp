#include "i18n/shown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/env.h"
#include "i18n/language.h"
#include "i18n/messages.h"

namespace kestrune::i18n {
namespace {

// True when text holds a character of the Han script (the CJK ideograph blocks).
bool HoldsHan(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0) cp = c & 0x07, n = 4;
    else if (c >= 0xE0) cp = c & 0x0F, n = 3;
    else if (c >= 0xC0) cp = c & 0x1F, n = 2;
    for (size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    if ((cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
        (cp >= 0x20000 && cp <= 0x3134F))
      return true;
  }
  return false;
}

// The format verbs of a text in order ("%d", "%s", ...); "%%" is no verb.
std::vector<std::string> Verbs(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (text[i + 1] == '%') {
      ++i;
      continue;
    }
    out.emplace_back(text.substr(i, 2));
    ++i;
  }
  return out;
}

TEST(ShownTexts, EveryEntryHasItsThreeFormsWithTheSameValues) {
  std::set<std::string_view> names;
  for (const Text& t : AllTexts()) {
    SCOPED_TRACE(std::string(t.name));
    EXPECT_TRUE(names.insert(t.name).second) << "named twice";
    EXPECT_FALSE(t.en.empty());
    EXPECT_FALSE(t.zh.empty());
    EXPECT_FALSE(t.tw.empty());
    // An English reader reads no Chinese; the Chinese forms are not left in English.
    EXPECT_FALSE(HoldsHan(t.en)) << t.en;
    // A form of punctuation and values alone (quotes around a name) may be the same.
    const std::string letters = std::regex_replace(std::string(t.en), std::regex("%[-+ #0-9.]*[a-zA-Z]"), "");
    const bool words = std::any_of(letters.begin(), letters.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    if (words) {
      EXPECT_NE(t.en, t.zh) << "the Chinese form is the English one";
    }
    // A value a form leaves out, or takes as another kind, prints wrong in that language.
    EXPECT_EQ(Verbs(t.en), Verbs(t.zh)) << t.zh;
    EXPECT_EQ(Verbs(t.en), Verbs(t.tw)) << t.tw;
    EXPECT_EQ(t.name.ends_with("Fmt"), !Verbs(t.en).empty()) << "formats, and only they, are named ...Fmt";
  }
}

TEST(ShownTexts, EachTextReadsInTheLanguageChosenAtThatMoment) {
  struct Case {
    std::string_view preference, language;
    std::string_view want;
  } cases[] = {
      {"en", "en", "Add to my knowledge"},
      {"zh", "zh", "添加到我的知识"},
      {"zh-TW", "zh-TW", "新增到我的知識"},
      {"auto", "en", "Add to my knowledge"},
  };
  ScopedEnv env({{"KESTRUNE_LANG", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt},
                 {"LANG", std::nullopt}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.preference));
    DetectLanguage(c.preference);
    EXPECT_EQ(ActiveLanguage(), c.language);
    EXPECT_EQ(Say(text::kAddToKnowledgeTitle), c.want);
  }
  DetectLanguage("zh");
  EXPECT_EQ(SayF(text::kLintDoneFmt, 80, 3), "知识健康检查完成：80 分，3 项需要关注");
  DetectLanguage("en");
  EXPECT_EQ(SayF(text::kLintDoneFmt, 80, 3), "Knowledge health check finished: score 80, 3 items need attention");
  // A name filled in is never translated.
  EXPECT_EQ(SayF(text::kSkippedTooLargeFmt, "报告.pdf"), "报告.pdf (larger than 64 MB)");
}

}  // namespace
}  // namespace kestrune::i18n
