#include "desktop/tab_ends.h"

#include "desktop/app.h"
#include "desktop/app_tab_host.h"
#include "desktop/blank_tabs.h"
#include "desktop/detached_runtimes.h"
#include "desktop/removals.h"
#include "desktop/runtime_removal_steps.h"
#include "desktop/session_resets.h"
#include "desktop/tab_closing.h"
#include "desktop/tab_persistence.h"
#include "desktop/tab_runtimes.h"
#include "desktop/tabs_file_store.h"

namespace kestrune::desktop {

TabEnds::TabEnds(App& app, TabRegistry& registry, AppTabHost& host)
    : removal_steps_(std::make_unique<RuntimeRemovalSteps>(
          app, registry, host,
          RuntimeRemovalSteps::Options{
              .wait_cancelled_controller_stopped =
                  [&app](const control::SessionAPI* ctrl) {
                    return app.tab_runtimes().detached().WaitCancelledControllerStopped(ctrl);
                  },
              .release_tab_shared_host_locked = [&host](WorkspaceTab& tab) { host.ReleaseTabSharedHostLocked(tab); },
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
          app, registry, *removal_steps_,
          Removals::Options{
              .save_tabs_locked = [&app] { return app.tab_persistence().file().SaveTabsLocked(); },
              .close_workspace_change_snapshot =
                  [&host](const std::string& tab_id) { host.CloseWorkspaceChangeSnapshot(tab_id); },
          })),
      blank_tabs_(std::make_unique<BlankTabs>(app, registry, host)),
      closing_(std::make_unique<TabClosing>(
          app, registry, host, *blank_tabs_, *removal_steps_,
          TabClosing::Options{
              .save_tabs_before_removal_locked =
                  [&app](const std::set<std::string>& removed, const std::string& active) {
                    return app.tab_persistence().file().SaveTabsBeforeRemovalLocked(removed, active);
                  },
          })) {}

TabEnds::~TabEnds() = default;

}  // namespace kestrune::desktop
