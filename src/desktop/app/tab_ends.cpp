#include "desktop/app/tab_ends.h"

#include "desktop/app/removals.h"
#include "desktop/app/session_resets.h"
#include "desktop/core/app_events.h"
#include "desktop/core/services.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/blank_tabs.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_restore.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/tabs/tab_wiring.h"
#include "desktop/tabs/tabs_file_store.h"
#include "desktop/tabs/telemetry_retry.h"
#include "desktop/tabs/usage_overview_fence.h"

namespace kestrune::desktop {

namespace {

TabEndsBelow TabEndsBelowOf(const TabEnds::Owners& owners) {
  return TabEndsBelow{.persistence = owners.persistence,
                      .runtimes = owners.runtimes,
                      .controllers = owners.controllers,
                      .overview = owners.overview,
                      .writes = owners.writes,
                      .sessions = owners.sessions,
                      .events = owners.events};
}

}  // namespace

TabEnds::TabEnds(TabRegistry& registry, AppTabHost& host, Owners owners, Options options)
    : removal_steps_(WireRuntimeRemovalSteps(
          registry, host, TabEndsBelowOf(owners),
          RemovalStepsAbove{
              .activate_topic =
                  [this](std::string_view scope, std::string_view root, std::string_view topic_id,
                         std::string_view session_path) {
                    return closing_->ActivateTopic(scope, root, topic_id, session_path);
                  },
              .cleanup_pending_mark =
                  [this] { return resets_->session_reset_steps().active_clear_mark_cleanup_pending; },
              .teardown_grace = [this] { return removals_->removal_steps().teardown_grace; },
              .island = options.island,
          })),
      resets_(std::make_unique<SessionResets>(
          registry, host, *removal_steps_,
          SessionResets::Owners{.turns = owners.turns,
                                .builds = owners.controllers.builds(),
                                .detached = owners.runtimes.detached(),
                                .bindings = owners.runtimes.bindings(),
                                .telemetry_retries = owners.runtimes.telemetry_retries(),
                                .prompt_history = owners.prompt_history,
                                .overview = owners.overview,
                                .restore = owners.persistence.restore(),
                                .snapshots = owners.persistence.snapshots(),
                                .opening = owners.runtimes.opening(),
                                .events = owners.events,
                                .sessions = owners.sessions,
                                .route = owners.route},
          SessionResets::Options{
              .wait_cancelled_stopped =
                  [&detached = owners.runtimes.detached()](const control::SessionAPI* ctrl) {
                    return detached.WaitCancelledControllerStopped(ctrl);
                  },
              .window = options.window,
              .island = options.island,
          })),
      removals_(std::make_unique<Removals>(
          registry, *removal_steps_,
          Removals::Owners{.sessions = owners.sessions,
                           .bindings = owners.runtimes.bindings(),
                           .opening = owners.runtimes.opening(),
                           .telemetry_retries = owners.runtimes.telemetry_retries(),
                           .restore = owners.persistence.restore(),
                           .snapshots = owners.persistence.snapshots(),
                           .prompt_history = owners.prompt_history,
                           .overview = owners.overview,
                           .builds = owners.controllers.builds(),
                           .events = owners.events},
          Removals::Options{
              .save_tabs_locked = [&file = owners.persistence.file()] { return file.SaveTabsLocked(); },
              .close_workspace_change_snapshot =
                  [&host](const std::string& tab_id) { host.CloseWorkspaceChangeSnapshot(tab_id); },
              .delete_topic_entries = options.delete_topic_entries,
          })),
      blank_tabs_(WireBlankTabs(registry, host, TabEndsBelowOf(owners))),
      closing_(WireTabClosing(registry, host, *blank_tabs_, *removal_steps_, TabEndsBelowOf(owners),
                              options.island)) {}

TabEnds::~TabEnds() = default;

}  // namespace kestrune::desktop
