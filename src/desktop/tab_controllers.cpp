#include "desktop/tab_controllers.h"

#include "desktop/tab_controller_builds.h"
#include "desktop/tab_controller_sink.h"

namespace kestrune::desktop {

TabControllers::TabControllers(App& app, TabRegistry& registry, TabRebuildHost& host, Options options)
    : sink_(std::make_unique<TabControllerSink>(
          registry,
          TabControllerSink::Options{
              .install_overview_hooks = [this](WorkspaceTab& tab) { builds_->InstallOverviewHooks(tab); },
          })),
      builds_(std::make_unique<TabControllerBuilds>(
          app, registry, host, *sink_,
          TabControllerBuilds::Options{
              .go = std::move(options.go),
              .release_tab_shared_host_locked = std::move(options.release_tab_shared_host_locked),
          })) {}

TabControllers::~TabControllers() = default;

}  // namespace kestrune::desktop
