// What the updater is built with: this release's version and channel, whether it may
// install by itself, and the publisher's hosts and key. The App hands them in; the
// host and key default to the build's.
#pragma once

#include <string>

namespace kestrune::desktop::update {

struct Settings {
  std::string version;  // with a leading "v"
  // "local" never contacts the network, "canary" reads the canary manifest, every
  // other channel the stable one.
  std::string channel = "local";
  bool self_update_allowed = false;
  std::string download_host;  // serves manifests, signatures and packages
  std::string site_host;      // the host that the manifest's addresses must name
  std::string public_key;     // minisign public key of the publisher

  // The build's hosts and key.
  static Settings FromBuild(std::string version, std::string channel, bool self_update_allowed);
};

// The channel's manifest address on the download host.
std::string ManifestEndpoint(const Settings& settings);
// The product page used when the manifest names none.
std::string DefaultDownloadPage(const Settings& settings);

}  // namespace kestrune::desktop::update
