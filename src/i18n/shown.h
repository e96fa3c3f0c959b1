// The desktop's and the knowledge library's own texts for a person to read (dialog
// and window titles, file filters, reasons, summaries, advice, status lines), each in
// English, Simplified and Traditional Chinese, read in the language of the active
// message catalogue at the moment a text is made.
//
//   options.title = std::string(i18n::Say(i18n::text::kAddToKnowledgeTitle));
//   e.summary = i18n::SayF(i18n::text::kLintDoneFmt, score, count);
//
// The entries live in shown_texts.h, one line each with all three forms.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/format.h"

namespace kestrune::i18n {

struct Text {
  std::string_view name;
  std::string_view en, zh, tw;
};

// "en", "zh" or "zh-TW": the language of the active message catalogue.
std::string_view ActiveLanguage();

// The text's form in the active language.
std::string_view Say(const Text& text);

// A format entry filled with values; names and the user's words go in unchanged.
template <typename... Args>
std::string SayF(const Text& text, const Args&... args) {
  return Sprintf(Say(text), args...);
}

// Every entry, for the check that each has its three forms.
std::span<const Text> AllTexts();

}  // namespace kestrune::i18n

#include "i18n/shown_texts.h"
