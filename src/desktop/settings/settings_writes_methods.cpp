// The page's methods for the settings view; a tab's own settings bind theirs beside
// their owner (tab_agent_settings_methods.cpp).
#include "desktop/core/page_bind.h"
#include "desktop/settings/settings_writes.h"

namespace kestrune::desktop {

void SettingsWrites::AddMethods(shell::Methods& m) {
  page::Bind<"Settings">(m, [this] { return Settings(); });
  page::Bind<"DesktopStartupSettings">(m, [this] { return DesktopStartupSettings(); });
}

}  // namespace kestrune::desktop
