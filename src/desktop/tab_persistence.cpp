#include "desktop/tab_persistence.h"

#include "desktop/app.h"
#include "desktop/app_events.h"
#include "desktop/app_tab_host.h"
#include "desktop/desktop_appearance_page.h"
#include "desktop/settings_area.h"
#include "desktop/settings_writes.h"
#include "desktop/tab.h"
#include "desktop/tab_controller_builds.h"
#include "desktop/tab_controllers.h"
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
      restore_(std::make_unique<TabRestore>(
          registry, *file_, *app.services().sessions, app,
          TabRestore::Options{
              .window = [&app] { return app.window(); },
              .appearance_startup_err = [&app]() -> const std::string& {
                return app.settings().appearance().startup_err();
              },
              .single_surface_layout =
                  [&app] { return app.settings().writes().SingleSurfaceLayoutEnabled(); },
              .add_tab =
                  [&app](std::shared_ptr<WorkspaceTab> tab) { app.tab_steps().AddTab(std::move(tab)); },
              .start_controller_build =
                  [&app](const std::shared_ptr<WorkspaceTab>& tab) {
                    app.controllers().builds().StartTabControllerBuild(tab);
                  },
          })) {}

TabPersistence::~TabPersistence() = default;

}  // namespace kestrune::desktop
