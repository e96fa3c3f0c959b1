// The interface language the floating window shows: the one the main window's
// settings name ("[desktop] language" of the user's settings file), read by the
// island's own program without loading the rest of the settings.
//
//   i18n::DetectLanguage(IslandDesktopLanguage(config::UserConfigPath()).value_or(""));
#pragma once

#include <optional>
#include <string>

namespace kestrune::desktop {

// "en", "zh", "zh-TW", or "" (the system's) where the file, the table or the key is
// missing or the value is none of these; none where the file names no language the
// main window could take: it cannot be read, is no TOML, or holds no text there.
std::optional<std::string> IslandDesktopLanguage(const std::string& config_path);

}  // namespace kestrune::desktop
