#include "config/accessors.h"
#include "config/load.h"
#include "desktop/update/updater.h"

namespace kestrune::desktop::update {

Result<netclient::Client> NewHTTPClient(bool ipv4_only) {
  const config::Config cfg = TRY(config::LoadForRoot("."));
  return netclient::NewHTTPClient({}, {}, {}, {}, ipv4_only, config::NetworkProxySpec(cfg));
}

// Replacing the running installation needs a signed bundle format this platform
// does not have, so every build takes the download page's road.
Error ApplyPackage(const Settings&, const std::string&) {
  return Error::New("macOS automatic update is not enabled for this build");
}

}  // namespace kestrune::desktop::update
