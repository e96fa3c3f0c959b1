/*
 * Ignores case and outer white space, so " ZH-Hant " gives "zh-TW", while "fr" gives an empty
 * string.
 */
#include "config/desktop_language.h"

#include "base/strings.h"

namespace kestrune::config {

std::string DesktopLanguageOf(std::string_view value) {
  const std::string lang = strings::ToLower(strings::TrimSpace(value));
  if (lang == "zh-tw" || lang == "zh-hant" || lang == "zh_hant") return "zh-TW";
  if (lang == "en" || lang == "zh") return lang;
  return "";
}

}  // namespace kestrune::config
