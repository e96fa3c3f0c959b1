#include "desktop/tab_ends.h"

#include "desktop/app.h"
#include "desktop/app_events.h"
#include "desktop/app_tab_host.h"
#include "desktop/blank_tabs.h"
#include "desktop/detached_runtimes.h"
#include "desktop/removals.h"
#include "desktop/runtime_removal_steps.h"
#include "desktop/session_bindings.h"
#include "desktop/session_pages.h"
#include "desktop/session_resets.h"
#include "desktop/settings_area.h"
#include "desktop/settings_overview_page.h"
#include "desktop/settings_writes.h"
#include "desktop/tab_closing.h"
#include "desktop/tab_controllers.h"
#include "desktop/tab_meta.h"
#include "desktop/tab_opening.h"
#include "desktop/tab_persistence.h"
#include "desktop/tab_restore.h"
#include "desktop/tab_runtimes.h"
#include "desktop/tab_snapshots.h"
#include "desktop/tabs_file_store.h"
#include "desktop/telemetry_retry.h"
#include "desktop/topics_and_projects.h"

namespace kestrune::desktop {

TabEnds::TabEnds(App& app, TabRegistry& registry, AppTabHost& host)
    : removal_steps_(std::make_unique<RuntimeRemovalSteps>(
          registry, host,
          RuntimeRemovalSteps::Owners{.tabs_file = app.tab_persistence().file(),
                                      .bindings = app.tab_runtimes().bindings(),
                                      .detached = app.tab_runtimes().detached(),
                                      .snapshots = app.tab_persistence().snapshots(),
                                      .telemetry_retries = app.tab_runtimes().telemetry_retries(),
                                      .opening = app.tab_runtimes().opening(),
                                      .restore = app.tab_persistence().restore(),
                                      .overview = app.settings().overview(),
                                      .writes = app.settings().writes(),
                                      .sessions = *app.services().sessions,
                                      .builds = app.controllers().builds()},
          RuntimeRemovalSteps::Options{
              .wait_cancelled_controller_stopped =
                  [&app](const control::SessionAPI* ctrl) {
                    return app.tab_runtimes().detached().WaitCancelledControllerStopped(ctrl);
                  },
              .release_tab_shared_host_locked = [&host](WorkspaceTab& tab) { host.ReleaseTabSharedHostLocked(tab); },
              .activate_topic =
                  [this](std::string_view scope, std::string_view root, std::string_view topic_id,
                         std::string_view session_path) {
                    return closing_->ActivateTopic(scope, root, topic_id, session_path);
                  },
              .cleanup_pending_mark =
                  [this] { return resets_->session_reset_steps().active_clear_mark_cleanup_pending; },
              .teardown_grace = [this] { return removals_->removal_steps().teardown_grace; },
              .island = [&app] { return app.services().island.get(); },
          })),
      resets_(std::make_unique<SessionResets>(
          app, registry, host, *removal_steps_,
          SessionResets::Options{
              .wait_cancelled_stopped =
                  [&app](const control::SessionAPI* ctrl) {
                    return app.tab_runtimes().detached().WaitCancelledControllerStopped(ctrl);
                  },
          })),
      removals_(std::make_unique<Removals>(
          registry, *removal_steps_,
          Removals::Owners{.sessions = *app.services().sessions,
                           .bindings = app.tab_runtimes().bindings(),
                           .opening = app.tab_runtimes().opening(),
                           .telemetry_retries = app.tab_runtimes().telemetry_retries(),
                           .restore = app.tab_persistence().restore(),
                           .snapshots = app.tab_persistence().snapshots(),
                           .prompt_history = app.session_pages().prompts(),
                           .overview = app.settings().overview(),
                           .builds = app.controllers().builds(),
                           .events = app.events()},
          Removals::Options{
              .save_tabs_locked = [&app] { return app.tab_persistence().file().SaveTabsLocked(); },
              .close_workspace_change_snapshot =
                  [&host](const std::string& tab_id) { host.CloseWorkspaceChangeSnapshot(tab_id); },
              .delete_topic_entries =
                  [&app](const std::string& id) { return app.topics_and_projects().DeleteTopicEntries(id); },
          })),
      blank_tabs_(std::make_unique<BlankTabs>(registry, host, *app.services().sessions,
                                              app.tab_runtimes().bindings(), app.tab_runtimes().opening(),
                                              app.controllers().builds(), app.events())),
      closing_(std::make_unique<TabClosing>(
          registry, host, *blank_tabs_, *removal_steps_, app.tab_runtimes().opening(),
          app.tab_runtimes().detached(), app.tab_runtimes().bindings(), app.tab_persistence().snapshots(),
          app.events(),
          TabClosing::Options{
              .save_tabs_before_removal_locked =
                  [&app](const std::set<std::string>& removed, const std::string& active) {
                    return app.tab_persistence().file().SaveTabsBeforeRemovalLocked(removed, active);
                  },
              .island = [&app] { return app.services().island.get(); },
          })) {}

TabEnds::~TabEnds() = default;

}  // namespace kestrune::desktop
