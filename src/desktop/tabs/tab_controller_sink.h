// What a tab's controller emits into beyond the page: the system notifications that
// tell a user who looked away that the agent needs them or has finished, and the
// tab's usage record, begun when a build binds a session and fed by every event of
// the tab's sink. One notification sender serves every tab of the process; it is
// made on first need unless one was set. The tabs and the App lock are the
// registry's.
//
//   TabControllerSink& sink = app.controllers().sink();
//   o.Sink = sink.DesktopControllerSink(std::move(tab_sink), cfg.notifications);
//   sink.BeginTabTelemetryFor(tab, session_path, existed);  // the build bound it
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "event/sink.h"

namespace kestrune::config {
struct NotificationsConfig;
}  // namespace kestrune::config
namespace kestrune::notify {
class Sender;
}  // namespace kestrune::notify

namespace kestrune::desktop {

class TabRegistry;
struct WorkspaceTab;

class TabControllerSink {
 public:
  struct Options {
    // Has every write that leaves the tab's usage record clean mark the usage
    // overview stale (TabControllerBuilds::InstallOverviewHooks).
    std::function<void(WorkspaceTab& tab)> install_overview_hooks;
  };
  // registry's mutex is the App lock; it must outlive this.
  TabControllerSink(TabRegistry& registry, Options options);
  TabControllerSink(const TabControllerSink&) = delete;
  TabControllerSink& operator=(const TabControllerSink&) = delete;

  // desktopControllerSink (tab_controller_sink.cpp): sink itself when the settings
  // disable notifications, else a sink that passes every event on to it and raises
  // the system notifications the settings ask for.
  event::SinkPtr DesktopControllerSink(event::SinkPtr sink, const config::NotificationsConfig& settings);
  void SetNotificationSender(std::shared_ptr<notify::Sender> sender);
  // One notification through the same sender, whatever the settings say of agent
  // events: for what a person must hear of although no tab of theirs is in view.
  void SendNotification(const std::string& body);

  // The usage telemetry of tabs (tab_controller_sink_telemetry.cpp). Begin gives the tab its record
  // for the session a build has bound, and the hooks through which shutdown writes it
  // a last time; Record passes one of the tab's events to that record.
  void BeginTabTelemetryFor(const std::shared_ptr<WorkspaceTab>& tab, const std::string& session_path,
                            bool existed);
  void RecordTabEventTelemetry(const std::shared_ptr<WorkspaceTab>& tab, const event::Event& e);

 private:
  TabRegistry& registry_;
  Options options_;
  std::mutex notify_mu_;
  std::shared_ptr<notify::Sender> notification_sender_;  // under notify_mu_
};

}  // namespace kestrune::desktop
