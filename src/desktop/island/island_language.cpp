#include "desktop/island/island_language.h"

#include <toml++/toml.h>

#include "base/error.h"
#include "config/desktop_language.h"
#include "config/toml_depth.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::desktop {

std::string IslandDesktopLanguage(const std::string& config_path) {
  if (config_path.empty()) return "";
  // Read as the settings' loading reads the user's file, with the same bound on how
  // deeply its keys nest before the parser sees it.
  Result<std::string> text = pathaudit::ReadFile(config_path);
  if (!text || config::detail::checkTOMLKeyDepth(*text)) return "";
  try {
    toml::table table = toml::parse(*text);
    const std::optional<std::string> language = table["desktop"]["language"].value<std::string>();
    return language ? config::DesktopLanguageOf(*language) : "";
  } catch (const toml::parse_error&) {
    return "";
  }
}

}  // namespace kestrune::desktop
