/*
 * Turns a preference and the locale variables into one of three language codes and activates the
 * matching catalogue. LanguageFor normalizes the candidates in order and stops at the first that
 * yields a code; DetectLanguage builds on it and then changes the process-wide active catalogue.
 */
#include "i18n/language.h"

#include "base/env.h"
#include "base/strings.h"
#include "i18n/messages.h"

namespace kestrune::i18n {

namespace detail {

std::vector<std::string> envCandidates() {
  std::vector<std::string> out;
  for (std::string_view name : {"KESTRUNE_LANG", "LC_ALL", "LC_MESSAGES", "LANG"})
    out.push_back(Getenv(name).value_or(""));
  return out;
}

std::string normalize(std::string_view value) {
  std::string v = strings::ReplaceAll(strings::ToLower(strings::TrimSpace(value)), "_", "-");
  if (v.empty()) return "";
  // Must come before the plain "zh" test, which would also match: "zh_TW.UTF-8" has become
  // "zh-tw.utf-8" by now.
  if (v.starts_with("zh-tw") || v.starts_with("zh-hant") || strings::Contains(v, "chinese traditional") ||
      strings::Contains(v, "繁體"))
    return std::string(kLanguageTraditionalChinese);
  if (v.starts_with("zh") || strings::Contains(v, "chinese") || strings::Contains(v, "中文"))
    return std::string(kLanguageSimplifiedChinese);
  if (v.starts_with("en") || strings::Contains(v, "english")) return std::string(kLanguageEnglish);
  return "";
}

}  // namespace detail

std::string LanguageFor(std::string_view preference) {
  std::vector<std::string> candidates = detail::envCandidates();
  candidates.insert(candidates.begin(), std::string(preference));
  for (const auto& candidate : candidates) {
    std::string code = detail::normalize(candidate);
    if (!code.empty()) return code;
  }
  return std::string(kLanguageEnglish);
}

std::string DetectLanguage(std::string_view preference) {
  std::string code = LanguageFor(preference);
  if (code == kLanguageSimplifiedChinese) SetCurrent(SimplifiedChinese());
  else if (code == kLanguageTraditionalChinese) SetCurrent(TraditionalChinese());
  else SetCurrent(English());
  return code;
}

}  // namespace kestrune::i18n
