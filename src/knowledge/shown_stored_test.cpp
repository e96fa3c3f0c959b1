// The library's stored fixed texts as a person reads them, in each language: a whole
// text that is one of them, the placeholders inside a longer text, and anything the
// user or the model wrote, which stays as written.
#include "knowledge/shown_stored.h"

#include <gtest/gtest.h>

#include <string>

#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::knowledge {
namespace {

struct ShownStoredCase {
  std::string stored;
  std::string en, zh, tw;
};

void ExpectShownInEveryLanguage(const ShownStoredCase& c, std::string (*show)(const std::string&)) {
  const struct {
    const i18n::Messages& language;
    const std::string& want;
  } languages[] = {
      {i18n::English(), c.en}, {i18n::SimplifiedChinese(), c.zh}, {i18n::TraditionalChinese(), c.tw}};
  for (const auto& l : languages) {
    i18n::testing::ScopedInterface in(l.language);
    EXPECT_EQ(show(c.stored), l.want) << c.stored;
  }
}

TEST(ShownStored, AWholeFixedTextReadsInTheInterfacesLanguageAndAnyOtherAsWritten) {
  const ShownStoredCase cases[] = {
      {"没有匹配的有效授权", "No grant you gave allows it", "没有匹配的有效授权", "沒有符合的有效授權"},
      {"内容", "— content:", "内容", "內容"},
      {"合并后的知识", "Merged knowledge", "合并后的知识", "合併後的知識"},
      // Written in one language, read in another.
      {"Kestrune organised it into usable knowledge", "Kestrune organised it into usable knowledge",
       "Kestrune 已整理为可用知识", "Kestrune 已整理為可用知識"},
      {"已裁決", "已裁決", "已裁決", "已裁決"},
      // Only the whole text: one that holds a fixed text among other words is the writer's.
      {"内容 of the harbour", "内容 of the harbour", "内容 of the harbour", "内容 of the harbour"},
      {" 内容", " 内容", " 内容", " 内容"},
      // The English form of a text the store keeps only in Chinese is a person's words.
      {"Merged knowledge", "Merged knowledge", "Merged knowledge", "Merged knowledge"},
      {"", "", "", ""},
  };
  for (const ShownStoredCase& c : cases)
    ExpectShownInEveryLanguage(c, [](const std::string& s) { return std::string(ShownStoredText(s)); });
}

TEST(ShownStored, EveryPlaceholderInsideATextReadsInTheInterfacesLanguage) {
  const ShownStoredCase cases[] = {
      {"key: [受保护内容] and [受保护内容].", "key: [protected content] and [protected content].",
       "key: [受保护内容] and [受保护内容].", "key: [受保護內容] and [受保護內容]."},
      {"[来源文本不可用；原始资产已安全保留]",
       "[The source's text cannot be read; the original file is kept safe]",
       "[来源文本不可用；原始资产已安全保留]", "[來源文字無法使用；原始資產已安全保留]"},
      {"[受保护内容][受保护内容]", "[protected content][protected content]", "[受保护内容][受保护内容]",
       "[受保護內容][受保護內容]"},
      // A reference to a protected item names it by id: kept for what reads it back.
      {"[受保护内容:pk-1]", "[受保护内容:pk-1]", "[受保护内容:pk-1]", "[受保护内容:pk-1]"},
      {"受保护内容", "受保护内容", "受保护内容", "受保护内容"},
      {"plain words", "plain words", "plain words", "plain words"},
  };
  for (const ShownStoredCase& c : cases)
    ExpectShownInEveryLanguage(c, [](const std::string& s) { return ShownStoredPlaceholders(s); });
}

TEST(ShownStored, AFilledFormatIsFilledAgainInTheInterfacesLanguageWithItsValues) {
  const ShownStoredCase cases[] = {
      {"Restored the content of revision 12", "Restored the content of revision 12", "恢复第 12 版内容",
       "還原第 12 版內容"},
      {"恢复第 3 版内容", "Restored the content of revision 3", "恢复第 3 版内容", "還原第 3 版內容"},
      {"知识健康检查完成：80 分，2 项需要关注",
       "Knowledge health check finished: score 80, 2 items need attention",
       "知识健康检查完成：80 分，2 项需要关注", "知識健康檢查完成：80 分，2 項需要關注"},
      {"Your edit: 港口：时刻", "Your edit: 港口：时刻", "用户编辑：港口：时刻", "使用者編輯：港口：时刻"},
      // Not the format filled in: a number where none is, words around it, a value missing.
      {"Restored the content of revision x", "Restored the content of revision x",
       "Restored the content of revision x", "Restored the content of revision x"},
      {"revision 1 and more", "revision 1 and more", "revision 1 and more", "revision 1 and more"},
      {"Restored the content of revision 1 and more", "Restored the content of revision 1 and more",
       "Restored the content of revision 1 and more", "Restored the content of revision 1 and more"},
      {"恢复第  版内容", "恢复第  版内容", "恢复第  版内容", "恢复第  版内容"},
      {"Your edit: ", "Your edit: ", "Your edit: ", "Your edit: "},
  };
  for (const ShownStoredCase& c : cases)
    ExpectShownInEveryLanguage(c, [](const std::string& s) { return ShownStoredFormatted(s).value_or(s); });
}
}  // namespace
}  // namespace kestrune::knowledge
