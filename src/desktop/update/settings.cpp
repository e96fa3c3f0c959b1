/*
 * Combines the caller's version, channel and install permission with the build's hosts and key,
 * and derives the manifest and product page addresses from them.
 */
#include "desktop/update/settings.h"

#include "updatecontract/build_settings.h"

namespace kestrune::desktop::update {

Settings Settings::FromBuild(std::string version, std::string channel, bool self_update_allowed) {
  Settings s;
  s.version = std::move(version);
  s.channel = std::move(channel);
  s.self_update_allowed = self_update_allowed;
  s.download_host = KESTRUNE_UPDATE_DOWNLOAD_HOST;
  s.site_host = std::string(updatecontract::SiteHost());
  s.public_key = std::string(updatecontract::BuiltinPublicKey());
  return s;
}

std::string ManifestEndpoint(const Settings& settings) {
  // Needs an exact "canary"; "preview", "nightly" and even "local" give the stable path, so this
  // function does not itself keep "local" off the network.
  const char* channel = settings.channel == "canary" ? "canary" : "stable";
  return "https://" + settings.download_host + "/downloads/kestrune/" + channel + "/latest.json";
}

std::string DefaultDownloadPage(const Settings& settings) {
  return "https://" + settings.site_host + "/zh/products/vorl";
}

}  // namespace kestrune::desktop::update
