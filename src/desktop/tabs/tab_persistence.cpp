/*
 * Builds the snapshots, the file store and the restore in that order, handing each later one the
 * earlier object it refers to, and splits the options between the first and the last.
 */
#include "desktop/tabs/tab_persistence.h"

#include "desktop/core/app_events.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/tab_restore.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/tabs/tabs_file_store.h"

namespace kestrune::desktop {

// Members initialise in declaration order, so *snapshots_ and *file_ already exist when they are
// passed on; reordering the members in the class would dereference a pointer not yet set.
TabPersistence::TabPersistence(TabRegistry& registry, AppTabHost& host, SessionsService& sessions,
                               AppEvents& events, TabEventRoute& route, Options options)
    : snapshots_(std::make_unique<TabSnapshots>(
          registry, host.TabBuildSeams(),
          TabSnapshots::Options{
              .go = std::move(options.go),
              .auto_title_topic = std::move(options.auto_title_topic),
              .project_tree_changed = [&events] { events.EmitProjectTreeChanged(); },
          })),
      file_(std::make_unique<TabsFileStore>(registry, sessions, *snapshots_)),
      restore_(std::make_unique<TabRestore>(
          registry, *file_, sessions, route,
          TabRestore::Options{
              .window = std::move(options.window),
              .appearance_startup_err = std::move(options.appearance_startup_err),
              .single_surface_layout = std::move(options.single_surface_layout),
              .add_tab = std::move(options.add_tab),
              .start_controller_build = std::move(options.start_controller_build),
          })) {}

// Defaulted here because unique_ptr needs complete types to delete, and the header only declares
// them.
TabPersistence::~TabPersistence() = default;

}  // namespace kestrune::desktop
