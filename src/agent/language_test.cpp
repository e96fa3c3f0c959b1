/*
 * Checks the language functions with tables of inputs and expected texts, from the spelling of a
 * preference through the inference from the user's words to the wrapped message. The wrapping
 * cases build their expected texts from the block functions, so they check where a block goes and
 * how often, while other tests hold the sizes and key phrases of the blocks. Where a result
 * depends on the interface's script, the loop installs an interface for one pass before it calls
 * the function. The remaining tests install none.
 */
#include "agent/language.h"

#include <gtest/gtest.h>

#include "agent/transcript/transient_blocks.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"

namespace kestrune::agent {
namespace {

// Both normalisers share this table because they differ only in the Traditional Chinese spellings.
// A region tag is not cut down to its language: "zh-CN" gives "auto", not "zh".
TEST(Language, Normalize) {
  struct Case {
    std::string_view in, want;
  } cases[] = {{"中文", "zh"},  {"CN", "zh"},    {" Chinese ", "zh"}, {"zh", "zh"},  {"english", "en"},
               {" EN\n", "en"}, {"model", "auto"}, {"follow", "auto"},  {"", "auto"}, {"zh-CN", "auto"}};
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeResponseLanguage(c.in), c.want) << c.in;
    EXPECT_EQ(NormalizeReasoningLanguage(c.in), c.want) << c.in;
  }
}

// The rows sit on both sides of the limit: four Han are enough by themselves, while two or three
// need a full-width mark or a cue. So "我们的" stays "auto" but "请修复", also three Han, gives "zh". In
// the two file rows the six Han inside the tag are dropped, and only the words after it decide.
TEST(Language, Inference) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"", "auto"},
      {"Please fix the build", "auto"},  // English is never inferred
      {"我们的", "auto"},                // three Han, no punctuation, no cue
      {"你们，", "zh"},                  // two Han and a full-width comma
      {"我们都在", "zh"},                // four Han
      {"这个 bug", "zh"},                // two Han that form a cue
      {"一 test", "auto"},               // one Han is never enough
      {"中文 only", "zh"},               // a cue word with two Han
      {"<response-language>\n中文中文中文\n</response-language>\n\nfix it", "auto"},  // blocks are not the user's
      {"Referenced context:\n<file path=\"a.go\">中文中文中文</file>\n请修复", "zh"},
      {"Referenced context:\n<file path=\"a.go\">中文中文中文</file>\nplease fix", "auto"},
      {"Referenced context:\n<note>中文中文</note>", "zh"},  // an unknown tag ends the skipping
  };
  for (const auto& c : cases) EXPECT_EQ(InferReasoningLanguageFromText(c.text), c.want) << c.text;
  // A configured language wins over the words. An unknown setting normalises to "auto" and so
  // falls through to the inference.
  EXPECT_EQ(ResolveReasoningLanguage("en", "中文中文中文"), "en");
  EXPECT_EQ(ResolveReasoningLanguage("whatever", "中文中文中文"), "zh");
}

TEST(Language, BlockTexts) {
  // The byte sizes the model-facing texts are known by.
  EXPECT_EQ(ResponseLanguageBlock("en").size(), 273u);
  // size() counts UTF-8 bytes, so one more Han character in a block moves its total by three.
  EXPECT_EQ(ResponseLanguageBlock("zh").size(), 284u);
  EXPECT_EQ(ReasoningLanguageBlock("en").size(), 339u);
  EXPECT_EQ(ReasoningLanguageBlock("zh").size(), 311u);
  EXPECT_TRUE(ResponseLanguageBlock("auto").empty());
}

TEST(Language, Wrapping) {
  const std::string en = std::string(ResponseLanguageBlock("en"));
  const std::string zh_reasoning = std::string(ReasoningLanguageBlock("zh"));
  // The trailing empty line matters: the response block has to start right after it for the text
  // to count as already wrapped.
  const std::string memory = "<memory-update>\nnote\n</memory-update>\n\n";
  const std::string goal = "<active-goal>\ngoal\n</active-goal>\n\n";
  // The language goes in unnormalised, as "English" shows. A block that is already there stays
  // even when another language is asked for, as in the "zh" row. The two unclosed rows show that
  // an opening tag without its closing tag is neither a block nor something to skip, so a new
  // block goes in front.
  struct Case {
    std::string text, language, want;
  } cases[] = {
      {"hi", "English", en + "\n\nhi"},
      {"hi", "auto", "hi"},
      {en + "\n\nhi", "zh", en + "\n\nhi"},             // already wrapped
      {memory + en + "\n\nhi", "en", memory + en + "\n\nhi"},  // memory updates are skipped
      {goal + en + "\n\nhi", "en", en + "\n\n" + goal + en + "\n\nhi"},  // active goals are not
      {"<response-language>\nunclosed", "en", en + "\n\n<response-language>\nunclosed"},
      {"<memory-update>unclosed " + en, "en", en + "\n\n<memory-update>unclosed " + en},
      {"<hook-context source=\"x\">h</hook-context>\n" + en + "\n\nhi", "en",
       "<hook-context source=\"x\">h</hook-context>\n" + en + "\n\nhi"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithResponseLanguage(c.text, c.language), c.want) << c.text;

  // The agent's order: response first, reasoning over the wrapped text, so the
  // reasoning block leads; wrapping twice changes nothing.
  std::string once = WithResponseLanguage("请修复这个问题", "en");
  // The wrapped text is its own source here. The English block in it must not count, which leaves
  // the seven Han of the request to give "zh".
  once = WithReasoningLanguageForSource(once, "auto", once);
  EXPECT_EQ(once, zh_reasoning + "\n\n" + en + "\n\n请修复这个问题");
  // Now the text leads with the reasoning block, so the response step has to look past it to find
  // its own block. If it did not, a second response block would be put in front.
  std::string twice = WithReasoningLanguageForSource(WithResponseLanguage(once, "en"), "auto", once);
  EXPECT_EQ(twice, once);
  EXPECT_EQ(WithReasoningLanguageForSource("fix it", "auto", "fix it"), "fix it");
}

// The settings store "zh" for either script; a Traditional Chinese interface tells
// the model to answer in Traditional Chinese, every other keeps the stored language.
TEST(Language, ChineseIsAnsweredInTheInterfacesScript) {
  struct Case {
    std::string_view in, want;
  } written[] = {{"zh-TW", "zh-TW"}, {" zh_hant ", "zh-TW"}, {"ZH-Hant", "zh-TW"}, {"zh_tw", "zh-TW"}};
  for (const auto& c : written) {
    EXPECT_EQ(NormalizeResponseLanguage(c.in), c.want) << c.in;
    EXPECT_EQ(NormalizeReasoningLanguage(c.in), "auto") << c.in;  // reasoning has no such block
  }
  const std::string traditional = std::string(ResponseLanguageBlock("zh-TW"));
  EXPECT_NE(traditional.find("use Traditional Chinese for user-facing replies"), std::string::npos);
  EXPECT_TRUE(traditional.starts_with("<response-language>\n"));
  EXPECT_TRUE(traditional.ends_with("\n</response-language>"));
  EXPECT_EQ(WithResponseLanguage("hi", "zh-TW"), traditional + "\n\nhi");
  // The value is normalised when stored and again when read, so "zh-TW" has to survive its own
  // normalisation.
  EXPECT_EQ(ResponseLanguageFromContext(WithResponseLanguagePreference(Context{}, "zh-TW")), "zh-TW");

  // auto_ carries an underscore because auto is a keyword.
  struct Interface {
    const i18n::Messages* messages;
    std::string_view zh, en, auto_;
  } interfaces[] = {{&i18n::English(), "zh", "en", "auto"},
                    {&i18n::SimplifiedChinese(), "zh", "en", "auto"},
                    {&i18n::TraditionalChinese(), "zh-TW", "en", "auto"}};
  for (const auto& i : interfaces) {
    // The interface is no argument of the function under test, so it has to be installed before
    // the calls and stay alive until the end of the pass.
    i18n::testing::ScopedInterface scoped(*i.messages);
    SCOPED_TRACE(std::string(i18n::ActiveLanguage()));
    EXPECT_EQ(ResponseLanguageInInterfaceScript("zh"), i.zh);
    // The alias is normalised before the script is chosen, so it must end like "zh".
    EXPECT_EQ(ResponseLanguageInInterfaceScript("Chinese"), i.zh);
    EXPECT_EQ(ResponseLanguageInInterfaceScript("en"), i.en);
    EXPECT_EQ(ResponseLanguageInInterfaceScript("auto"), i.auto_);
  }
}

// Chinese reasoning, chosen or inferred from the person's words, follows the interface's
// script; English and the Simplified block stay byte for byte.
TEST(Language, ChineseReasoningFollowsTheInterfacesScript) {
  const std::string simplified = std::string(ReasoningLanguageBlock("zh"));
  const std::string english = std::string(ReasoningLanguageBlock("en"));
  // The Traditional block is recognised by this phrase and its tags, not compared as a whole.
  const std::string traditional_mark = "請使用繁體中文";
  struct Case {
    const i18n::Messages* interface;
    std::string configured, source;
    // When this is true, want is not read. When it is false, an empty want means that no block is
    // added and the message comes back bare.
    bool traditional;  // else the block is want
    std::string want;
  } cases[] = {
      {&i18n::English(), "zh", "fix it", false, simplified},
      {&i18n::SimplifiedChinese(), "zh", "fix it", false, simplified},
      {&i18n::SimplifiedChinese(), "Chinese", "fix it", false, simplified},
      {&i18n::TraditionalChinese(), "zh", "fix it", true, ""},
      {&i18n::TraditionalChinese(), " 中文 ", "fix it", true, ""},
      {&i18n::TraditionalChinese(), "en", "請修復這個問題", false, english},
      {&i18n::TraditionalChinese(), "auto", "请修复这个问题", true, ""},  // inferred from the words
      {&i18n::TraditionalChinese(), "auto", "請幫我修復這個問題", true, ""},
      {&i18n::TraditionalChinese(), "auto", "fix it", false, ""},
      {&i18n::SimplifiedChinese(), "auto", "请修复这个问题", false, simplified},
      {&i18n::SimplifiedChinese(), "auto", "請幫我修復這個問題", false, simplified},
      {&i18n::English(), "auto", "请修复这个问题", false, simplified},
      {&i18n::English(), "auto", "fix it", false, ""},
  };
  for (const auto& c : cases) {
    i18n::testing::ScopedInterface scoped(*c.interface);
    SCOPED_TRACE(std::string(i18n::ActiveLanguage()) + " " + c.configured);
    // The wrapped message "hi" is kept apart from the source, so a Chinese result can come only
    // from the setting or the source.
    const std::string wrapped = WithReasoningLanguageForSource("hi", c.configured, c.source);
    if (c.traditional) {
      EXPECT_TRUE(wrapped.starts_with("<reasoning-language>\n")) << wrapped;
      EXPECT_NE(wrapped.find(traditional_mark), std::string::npos) << wrapped;
      EXPECT_EQ(wrapped.find("简体中文"), std::string::npos) << wrapped;
      EXPECT_TRUE(wrapped.ends_with("\n</reasoning-language>\n\nhi")) << wrapped;
      EXPECT_EQ(WithReasoningLanguageForSource(wrapped, c.configured, c.source), wrapped);  // once only
    } else {
      EXPECT_EQ(wrapped, c.want.empty() ? std::string("hi") : c.want + "\n\nhi");
    }
  }
  EXPECT_EQ(simplified.size(), 311u);
}

TEST(Language, ContextPreferences) {
  Context ctx;
  EXPECT_EQ(ResponseLanguageFromContext(ctx), "auto");
  EXPECT_EQ(ReasoningLanguageFromContext(ctx), "auto");
  // The second preference is set on the child that holds the first, and both must be readable
  // afterwards, so neither may overwrite the other.
  Context with = WithReasoningLanguagePreference(WithResponseLanguagePreference(ctx, " Chinese"), "EN");
  EXPECT_EQ(ResponseLanguageFromContext(with), "zh");
  EXPECT_EQ(ReasoningLanguageFromContext(with), "en");
  // An unknown word is stored as "auto" and hides the parent's "zh"; it does not fall back to it.
  EXPECT_EQ(ResponseLanguageFromContext(WithResponseLanguagePreference(with, "nonsense")), "auto");
}

}  // namespace
}  // namespace kestrune::agent
