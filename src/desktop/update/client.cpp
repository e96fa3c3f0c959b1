#include "config/accessors.h"
#include "base/strings.h"
#include "config/load.h"
#include "desktop/update/updater.h"
#include "i18n/shown.h"

namespace kestrune::desktop::update {

Result<netclient::Client> NewHTTPClient(std::string_view config_root, bool ipv4_only) {
  if (strings::TrimSpace(config_root).empty()) return Fail(i18n::SayError(i18n::text::kUpdateNoConfigRoot));
  const config::Config cfg = TRY(config::LoadForRoot(config_root));
  return netclient::NewHTTPClient({}, {}, {}, {}, ipv4_only, config::NetworkProxySettings(cfg));
}

// Replacing the running installation needs a signed bundle format this platform
// does not have, so every build takes the download page's road.
Error ApplyPackage(const Settings&, const std::string&) {
  return i18n::SayError(i18n::text::kUpdateSelfInstallUnavailable);
}

}  // namespace kestrune::desktop::update
