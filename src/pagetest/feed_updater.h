// The program's updater on the "preview" release channel of a feed the test names
// (its host, and the key its releases must be signed with), bound for the page as
// the program binds it; it tries again at once. A build that installs by itself
// keeps its downloads under the cache folder given and hands the verified package to
// the test's swap instead of this system's.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "desktop/bound_services.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/update/updater.h"

namespace kestrune::frontend::testing {

class FeedUpdater final : public desktop::BoundService {
 public:
  struct SelfInstall {
    std::string cache_root;
    std::function<Error(const desktop::update::Settings&, const std::string& package_path)> apply;
  };
  explicit FeedUpdater(std::string host, std::string public_key = "", std::optional<SelfInstall> self = {})
      : host_(std::move(host)), public_key_(std::move(public_key)), self_(std::move(self)) {}
  void Join(const desktop::BoundServiceHost& host) override {
    desktop::update::UpdaterDeps d;
    d.settings.version = "v1.3.1";
    d.settings.channel = "preview";
    d.settings.download_host = d.settings.site_host = host_;
    d.settings.public_key = public_key_;
    // The user's settings, where the program reads its proxy from, as it does.
    d.config_root = desktop::GlobalTabWorkspaceRoot();
    d.emit = [window = host.window](std::string_view event, const Json& payload) {
      if (shell::Window* w = window()) (void)w->Emit(event, payload);
    };
    d.open_url = [](std::string_view) { return Error(); };
    d.retry_delay = [](int) { return std::chrono::milliseconds(0); };
    if (self_) {
      d.settings.self_update_allowed = true;
      d.cache_root = self_->cache_root;
      d.apply = self_->apply;
    }
    updater_.emplace(std::move(d));
  }
  void AddMethods(shell::Methods& m) override {
    if (updater_) desktop::BindUpdater(*updater_, m);
  }

 private:
  std::string host_, public_key_;
  std::optional<SelfInstall> self_;
  std::optional<desktop::update::Updater> updater_;
};

}  // namespace kestrune::frontend::testing
