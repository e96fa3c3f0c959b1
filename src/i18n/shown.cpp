/*
 * Picks a language code or one of a text's three forms by comparing the address of the catalogue
 * in use, not its contents.
 */
#include "i18n/shown.h"

#include "i18n/language.h"
#include "i18n/messages.h"

namespace kestrune::i18n {

std::string_view ActiveLanguage() {
  const Messages* active = &Current();
  if (active == &SimplifiedChinese()) return kLanguageSimplifiedChinese;
  if (active == &TraditionalChinese()) return kLanguageTraditionalChinese;
  // Any catalogue that is neither Chinese one counts as English.
  return kLanguageEnglish;
}

std::string_view Say(const Text& text) {
  // Read anew on each call, so while SaidWith has swapped this thread's catalogue, a kept error's
  // words come out in that language.
  const Messages* active = &Current();
  if (active == &SimplifiedChinese()) return text.zh;
  if (active == &TraditionalChinese()) return text.tw;
  return text.en;
}

std::span<const Text> AllTexts() { return text::kAll; }

}  // namespace kestrune::i18n
