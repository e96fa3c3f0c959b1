/*
 * Both ways of taking a provider away end in writes_.RemoveProviderAndRetargetTabs, and they
 * differ in its flag: true for a configured entry that has an official kind, false otherwise.
 */
#include "desktop/settings/providers_page.h"

#include <string>
#include <string_view>

#include "base/strings.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_view.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/settings_write.h"

namespace kestrune::desktop {

Error ProvidersPage::DeleteProvider(std::string_view name) {
  return writes_.RemoveProviderAndRetargetTabs(name, false);
}

Error ProvidersPage::RemoveProviderAccess(std::string_view name) {
  const std::string trimmed(strings::TrimSpace(name));
  // A name made of spaces trims to nothing and is refused before any settings are read.
  if (trimmed.empty()) return Error::New("remove provider access: empty provider name");
  // The loaded settings serve just to choose the flag; a load error returns before anything is
  // removed.
  DesktopUserConfig loaded = TRY(writes_.LoadDesktopUserConfigForRead());
  for (const auto& p : loaded.config.providers)
    if (p.name == trimmed && !OfficialProviderKindFromEntry(p).empty())
      return writes_.RemoveProviderAndRetargetTabs(trimmed, true);
  // Any other provider's access is taken away by deleting it.
  return writes_.RemoveProviderAndRetargetTabs(trimmed, false);
}

}  // namespace kestrune::desktop
