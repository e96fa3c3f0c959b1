// The interface language a settings value names ("[desktop] language"): "en", "zh",
// "zh-TW" (also written zh-tw, zh-hant or zh_hant), else "" for the system's. Apart
// from the settings' loading, so that the floating window's program reads the
// language as the main window does without linking the rest of the settings.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::config {

std::string DesktopLanguageOf(std::string_view value);

}  // namespace kestrune::config
