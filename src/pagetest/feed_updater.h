// The program's updater on the "preview" release channel of a feed the test names
// (its host, and the key its releases must be signed with), bound for the page as
// the program binds it; it tries again at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "desktop/bound_services.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/update/updater.h"

namespace kestrune::frontend::testing {

class FeedUpdater final : public desktop::BoundService {
 public:
  explicit FeedUpdater(std::string host, std::string public_key = "")
      : host_(std::move(host)), public_key_(std::move(public_key)) {}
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
    updater_.emplace(std::move(d));
  }
  void AddMethods(shell::Methods& m) override {
    if (updater_) desktop::BindUpdater(*updater_, m);
  }

 private:
  std::string host_, public_key_;
  std::optional<desktop::update::Updater> updater_;
};

}  // namespace kestrune::frontend::testing
