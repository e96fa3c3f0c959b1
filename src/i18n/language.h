// The choice of the message language: the user's preference when it names one, else
// the locale of the environment, else English.
//
//   std::string code = i18n::DetectLanguage(settings.desktop_language);  // activates it
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::i18n {

inline constexpr std::string_view kLanguageEnglish = "en";
inline constexpr std::string_view kLanguageSimplifiedChinese = "zh";
inline constexpr std::string_view kLanguageTraditionalChinese = "zh-TW";

// Activates the catalogue of the first of preference, KESTRUNE_LANG, LC_ALL,
// LC_MESSAGES and LANG that names a language ("auto", "C" or "fr_FR.UTF-8" name
// none), English when none does, and returns its code.
std::string DetectLanguage(std::string_view preference);

// The code DetectLanguage(preference) would activate, leaving the active catalogue as
// it is.
std::string LanguageFor(std::string_view preference);

namespace detail {
// The four variables' values in order; an unset one is empty.
std::vector<std::string> envCandidates();
// "zh-TW", "zh", "en", or empty for a value that names none of them.
std::string normalize(std::string_view value);
}  // namespace detail

}  // namespace kestrune::i18n
