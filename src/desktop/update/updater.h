// The update methods the App binds for the page: check for a newer release, open the
// download page, download and verify a package into the cache, and install it. A
// build that may not install by itself sends the user to the download page instead.
// Nothing from the network is used before its signature and digest check, and a
// release that is not newer than this build is never downloaded or installed.
//
//   update::Updater updater({.settings = update::Settings::FromBuild(version, channel, false),
//                            .cache_root = config::CacheDir(),
//                            .emit = [&](auto event, const Json& p) { window->Emit(event, p); },
//                            .open_url = [&](auto url) { return window->OpenExternal(url); }});
//   UpdateInfo info = updater.CheckUpdate(ctx);
//
// Each method runs on its caller's task; nothing is locked, and the cache files are
// replaced only by rename.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "desktop/update/cache.h"
#include "desktop/update/settings.h"
#include "desktop/update/update_info.h"
#include "netclient/http.h"
#include "updatecontract/manifest.h"
#include "updatecontract/retry.h"

namespace kestrune::desktop::update {

// The update client: proxies from the configuration loaded for config_root (the
// desktop gives its global workspace, so the user's settings decide), no time-outs
// of its own. A blank root is refused rather than read as the working directory.
Result<netclient::Client> NewHTTPClient(std::string_view config_root, bool ipv4_only);

// The swap of the installed application, which this build does not have: it fails
// with "macOS automatic update is not enabled for this build".
Error ApplyPackage(const Settings& settings, const std::string& package_path);

struct UpdaterDeps {
  Settings settings;
  std::string cache_root;  // empty: no cache
  // Sends an event to the page; empty while there is no window.
  std::function<void(std::string_view event, const Json& payload)> emit;
  // Opens an address in the user's browser; empty while there is no window.
  std::function<Error(std::string_view url)> open_url;
  // Shuts the App down and ends the process once an install has started.
  std::function<void()> quit;

  // The root whose configuration gives the proxy settings of the default client.
  std::string config_root;
  // Empty: NewHTTPClient over config_root.
  std::function<Result<netclient::Client>(bool ipv4_only)> new_client;
  updatecontract::RetryDelay retry_delay = updatecontract::DefaultRetryDelay;
  std::chrono::nanoseconds manifest_timeout = std::chrono::seconds(15);
  std::function<Error(const Settings&, const std::string& package_path)> apply = ApplyPackage;
  const Clock* clock = &SystemClock();
};

class Updater {
 public:
  explicit Updater(UpdaterDeps deps);

  const std::string& Version() const { return deps_.settings.version; }
  // Every problem is told inside the answer.
  UpdateInfo CheckUpdate(const Context& ctx) const;
  void OpenDownloadPage(const Context& ctx) const;
  // Nothing, and no error, when the page was opened instead.
  Result<std::optional<UpdateDownloadResult>> DownloadUpdate(const Context& ctx) const;
  // Returns only on failure or when the page was opened instead; on success quit ends
  // the process.
  Error InstallUpdate(const Context& ctx) const;
  Error ApplyUpdate(const Context& ctx) const;

 private:
  Result<netclient::Client> newClient(bool ipv4_only) const;
  UpdateInfo disabledInfo(std::string_view reason) const;
  UpdateInfo errorInfo(const Error& err) const;
  Result<updatecontract::Manifest> fetchManifest(const Context& ctx, const netclient::Client& client) const;
  Result<std::string> downloadVerify(const Context& ctx, const updatecontract::Asset& asset) const;
  Result<UpdateDownloadResult> download(const Context& ctx) const;
  Error install() const;
  Error failUpdate(Error err) const;
  void emitProgress(std::string_view phase, int64_t received, int64_t total, SaidReason err = {}) const;

  UpdaterDeps deps_;
  UpdateCache cache_;
};

}  // namespace kestrune::desktop::update
