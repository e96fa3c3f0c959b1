#include "desktop/tab_persistence.h"

#include "desktop/app.h"
#include "desktop/app_events.h"
#include "desktop/app_tab_host.h"
#include "desktop/tab_restore.h"
#include "desktop/tab_snapshots.h"
#include "desktop/tab_steps.h"
#include "desktop/tabs_file_store.h"
#include "desktop/topic_titler.h"
#include "desktop/topics_and_projects.h"

namespace kestrune::desktop {

TabPersistence::TabPersistence(App& app, TabRegistry& registry, AppTabHost& host)
    : snapshots_(std::make_unique<TabSnapshots>(
          registry, host.TabBuildSeams(),
          TabSnapshots::Options{
              .go = GoAmongTabTasks(app),
              .auto_title_topic =
                  [&app](WorkspaceTab& tab) { return app.topics_and_projects().titler().MaybeAutoTitleTopic(tab); },
              .project_tree_changed = [&app] { app.events().EmitProjectTreeChanged(); },
          })),
      file_(std::make_unique<TabsFileStore>(registry, *app.services().sessions, *snapshots_)),
      restore_(std::make_unique<TabRestore>(app, registry, *file_)) {}

TabPersistence::~TabPersistence() = default;

}  // namespace kestrune::desktop
