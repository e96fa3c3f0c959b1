/*
 * Checks language detection, the catalogues' texts, the lookup by HTTP status and a change of
 * language while other threads read. Detection runs with all four locale variables replaced, so
 * the machine's own locale cannot decide a result. The active catalogue is shared by the whole
 * process; the two tests that change it set English again at the end. The tests of the texts read
 * the catalogues directly and do not depend on which one is active.
 */
#include "i18n/messages.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/env.h"
#include "base/format.h"
#include "i18n/language.h"
#include "i18n/shown_texts_table.h"

namespace kestrune::i18n {
namespace {

// Every language variable cleared but the ones a case sets.
struct Environment {
  // An unset variable and an empty one end the same way: envCandidates() turns the first into "",
  // for which normalize() gives no code.
  std::optional<std::string> kestrune_lang = std::nullopt, lc_all = std::nullopt, lc_messages = std::nullopt,
                             lang = std::nullopt;
};
// Lists all four variables each time, so one that a case leaves out is handed over as nullopt and
// not forgotten.
std::unique_ptr<ScopedEnv> Set(const Environment& e) {
  return std::make_unique<ScopedEnv>(
      std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
          {"KESTRUNE_LANG", e.kestrune_lang},
          {"LC_ALL", e.lc_all},
          {"LC_MESSAGES", e.lc_messages},
          {"LANG", e.lang}});
}

// "zh_HK.UTF-8" becomes "zh-hk.utf-8", which matches neither Traditional prefix and falls through
// to "zh". "Traditional Chinese" has its words in the other order from the phrase looked for, so
// only the plain "chinese" test catches it.
TEST(DetectLanguage, PreferenceThenEnvironment) {
  struct Case {
    std::string_view preference;
    Environment env;
    std::string_view want;
  } cases[] = {
      {"", {.lang = "zh_CN.UTF-8"}, "zh"},
      {"", {.lang = "zh_TW.UTF-8"}, "zh-TW"},
      {"", {.lang = "zh-Hant-HK"}, "zh-TW"},
      {"", {.lang = "zh_HK.UTF-8"}, "zh"},
      {"Traditional Chinese", {}, "zh"},
      {"Chinese Traditional", {}, "zh-TW"},
      {"繁體中文", {}, "zh-TW"},
      {"中文", {}, "zh"},
      {"auto", {.lc_all = "C", .lang = "en_US.UTF-8"}, "en"},
      {"zh", {.lang = "en_US.UTF-8"}, "zh"},
      {"", {.kestrune_lang = "zh-tw", .lc_all = "en_US.UTF-8"}, "zh-TW"},
      {"", {.lc_all = "POSIX", .lc_messages = "zh_CN", .lang = "en_US"}, "zh"},
      {" English ", {.lang = "zh_CN.UTF-8"}, "en"},
      {"auto", {.kestrune_lang = "", .lc_all = "C", .lc_messages = "fr_FR.UTF-8", .lang = "POSIX"}, "en"},
  };
  // The order must match the index worked out in the loop: 0 for "en", 1 for "zh", 2 for "zh-TW".
  const Messages* catalogue[] = {&English(), &SimplifiedChinese(), &TraditionalChinese()};
  for (const auto& c : cases) {
    auto scoped = Set(c.env);
    SetCurrent(TraditionalChinese());  // something other than what most cases pick
    EXPECT_EQ(DetectLanguage(c.preference), c.want) << c.preference;
    int index = c.want == "en" ? 0 : c.want == "zh" ? 1 : 2;
    // Compares addresses, so a catalogue that merely holds equal texts would not pass.
    EXPECT_EQ(&Current(), catalogue[index]) << c.preference;
  }
  SetCurrent(English());
}

// Each row holds a pointer to a member of Messages, which reads the same field out of all three
// catalogues.
TEST(Messages, ShownTextsInEveryLanguage) {
  for (const auto& t : testing::kShownTexts) {
    EXPECT_EQ(English().*t.member, t.en) << t.field;
    EXPECT_EQ(SimplifiedChinese().*t.member, t.zh) << t.field;
    EXPECT_EQ(TraditionalChinese().*t.member, t.tw) << t.field;
  }
  // Pins the table's size: adding or dropping a row means changing this number too, so a row
  // cannot vanish unnoticed.
  EXPECT_EQ(std::size(testing::kShownTexts), size_t{98});
  // Fields nobody shows still carry a text, the same in every language.
  EXPECT_FALSE(English().UpgradeSuccessFmt.empty());
  EXPECT_EQ(SimplifiedChinese().UpgradeSuccessFmt, English().UpgradeSuccessFmt);
  EXPECT_EQ(Sprintf(SimplifiedChinese().GoalSetFmt, "ship"), "目标已设置 → ship");
}

// A term reads one way through the catalogue: the command list, its completion hints and
// the local commands' answers sit side by side, so one text translating "hooks" while its
// neighbour keeps the word would name two things.
TEST(Messages, TermsReadAlikeInEveryChineseText) {
  // en is searched for as a case-sensitive substring, so "hook" also finds "hooks", and one text
  // may have to satisfy several terms.
  struct Term {
    std::string_view en, zh, tw;
  } terms[] = {
      {"hook", "hooks", "hooks"},     {"skill", "skill", "skill"},
      {"CLI", "CLI", "CLI"},          {"plugin package", "插件包", "插件包"},
      {"custom", "自定义", "自定義"},
  };
  for (const auto& t : testing::kShownTexts) {
    const std::string& en = English().*t.member;
    for (const auto& term : terms) {
      if (en.find(term.en) == std::string::npos) continue;
      const std::string& zh = SimplifiedChinese().*t.member;
      const std::string& tw = TraditionalChinese().*t.member;
      EXPECT_TRUE(zh.find(term.zh) != std::string::npos) << t.field << " lacks " << term.zh << ": " << zh;
      EXPECT_TRUE(tw.find(term.tw) != std::string::npos) << t.field << " lacks " << term.tw << ": " << tw;
    }
  }
}

TEST(Messages, ProviderStatusMessage) {
  // Uses a catalogue other than English, so a lookup that read the active catalogue in place of
  // its own object would show up.
  const Messages& m = TraditionalChinese();
  struct Case {
    int status;
    const std::string* want;
  } cases[] = {
      {400, &m.ProviderErrBadRequest},    {401, &m.ProviderErrAuth},
      {403, &m.ProviderErrAuth},          {402, &m.ProviderErrInsufficientBalance},
      {422, &m.ProviderErrUnprocessable}, {429, &m.ProviderErrRateLimited},
      {500, &m.ProviderErrServer},        {503, &m.ProviderErrServerBusy},
  };
  for (const auto& c : cases) EXPECT_EQ(m.ProviderStatusMessage(c.status), *c.want) << c.status;
  for (int status : {0, 200, 404, 408, 502, 504}) EXPECT_EQ(m.ProviderStatusMessage(status), "") << status;
}

// Readers format messages while the language changes: each sees one whole catalogue.
TEST(DetectLanguage, RacingReaders) {
  auto scoped = Set({});
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> torn{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // One reference serves both comparisons. Calling Current() for each could fall on either
        // side of a switch and count as torn without being so.
        const Messages& m = Current();
        const bool english = m.GoalCleared == "goal cleared";
        if (english != (m.TurnCancelled == "cancelled — back to prompt")) torn++;
      }
    });
  }
  // The last round is i = 1999 with 1999 % 3 == 1, which leaves "zh-TW" active; the check at the
  // end of the test brings English back.
  for (int i = 0; i < 2000; ++i) DetectLanguage(i % 3 == 0 ? "zh" : i % 3 == 1 ? "zh-TW" : "en");
  stop = true;
  // The readers use stop and torn by reference, so they must end before torn is judged and before
  // these locals go away.
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(DetectLanguage("en"), "en");
}

}  // namespace
}  // namespace kestrune::i18n
