#include "desktop/island/island_language.h"

#include <filesystem>

#include <toml++/toml.h>

#include "base/error.h"
#include "config/desktop_language.h"
#include "config/toml_depth.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::desktop {

std::optional<std::string> IslandDesktopLanguage(const std::string& config_path) {
  if (config_path.empty()) return "";
  std::error_code ec;
  if (!std::filesystem::exists(config_path, ec) && !ec) return "";
  // Read as the settings' loading reads the user's file, with the same bound on how
  // deeply its keys nest before the parser sees it.
  Result<std::string> text = pathaudit::ReadFile(config_path);
  if (!text || config::detail::checkTOMLKeyDepth(*text)) return std::nullopt;
  try {
    toml::table table = toml::parse(*text);
    const auto language = table["desktop"]["language"];
    if (!language) return "";
    if (!language.is_string()) return std::nullopt;
    return config::DesktopLanguageOf(*language.value<std::string>());
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace kestrune::desktop
