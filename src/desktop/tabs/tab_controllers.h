// A tab's controller as the App holds it: its builds, repairs, writer leases and
// rebinds (tab_controller_builds.h), and the sink of what it emits beyond the page,
// the system notifications and the tab's usage record (tab_controller_sink.h). The
// sink has the builds install a tab's overview hooks; the builds hand the sink to
// every controller they build.
//
//   TabControllers& controllers = app.controllers();
//   controllers.builds().StartTabControllerBuild(tab);
//   controllers.sink().BeginTabTelemetryFor(tab, session_path, existed);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/tabs/tab_controller_builds.h"

namespace kestrune::desktop {

class TabControllerBuilds;
class TabControllerSink;
class TabRebuildHost;
class TabRegistry;
struct WorkspaceTab;

class TabControllers {
 public:
  // What the App does for the builds (TabControllerBuilds::Options).
  struct Options {
    std::function<void(std::string label, std::function<void()> fn)> go;
    std::function<void(WorkspaceTab& tab)> release_tab_shared_host_locked;
    std::function<shell::Window*()> window;
  };
  // The builds are given registry, host and owners (TabControllerBuilds); all must
  // outlive it.
  TabControllers(TabRegistry& registry, TabRebuildHost& host, TabControllerBuilds::Owners owners, Options options);
  TabControllers(const TabControllers&) = delete;
  TabControllers& operator=(const TabControllers&) = delete;
  ~TabControllers();

  TabControllerSink& sink() { return *sink_; }
  TabControllerBuilds& builds() { return *builds_; }

 private:
  // The builds refer to the sink, so it is made first and goes last.
  std::unique_ptr<TabControllerSink> sink_;
  // Before the tasks its background builds run among, so that they end first.
  std::unique_ptr<TabControllerBuilds> builds_;
};

}  // namespace kestrune::desktop
