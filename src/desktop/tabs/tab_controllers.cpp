/*
 * Wires a tab's sink and builds to each other: the builds take the sink by reference, the sink
 * reaches the builds through a callback.
 */
#include "desktop/tabs/tab_controllers.h"

#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controller_sink.h"

namespace kestrune::desktop {

// The hook looks up builds_ only when called, since builds_ is not yet constructed when sink_ is;
// the sink's constructor merely stores it.
TabControllers::TabControllers(TabRegistry& registry, TabRebuildHost& host, TabControllerBuilds::Owners owners,
                               Options options)
    : sink_(std::make_unique<TabControllerSink>(
          registry,
          TabControllerSink::Options{
              .install_overview_hooks = [this](WorkspaceTab& tab) { builds_->InstallOverviewHooks(tab); },
          })),
      builds_(std::make_unique<TabControllerBuilds>(
          registry, host, *sink_, std::move(owners),
          TabControllerBuilds::Options{
              .go = std::move(options.go),
              .release_tab_shared_host_locked = std::move(options.release_tab_shared_host_locked),
              .window = std::move(options.window),
          })) {}

// Defined here because unique_ptr needs the complete sink type to delete it.
TabControllers::~TabControllers() = default;

}  // namespace kestrune::desktop
