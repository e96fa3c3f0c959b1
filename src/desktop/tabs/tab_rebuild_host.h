// What the rebuilds of a tab's controller (a changed model, effort, token mode,
// configuration or student mode), the fork of a tab and the clear of a busy session
// need of the App beyond its public face: the runtime context and the reaper every
// controller build goes through, the build seams, and the steps of the tabs file and
// of the tab's state that run under the registry's lock. The App hands out its
// AppTabHost (app_tab_host.h) as this to the classes that carry those operations, so
// that they are its clients, not its friends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::control {
class Controller;
}

namespace kestrune::desktop {

struct DesktopTabEntry;
struct TabSeams;
struct TabsCollection;
struct WorkspaceTab;

class TabRebuildHost {
 public:
  virtual ~TabRebuildHost() = default;

  // The context the tabs' runtimes run under; none before the runtime starts and
  // after it ended.
  virtual std::optional<Context> RuntimeContext() = 0;
  // The runtime context once there is one, else one that never ends: for work the
  // page starts that must end with the runtime but may come before it.
  Context BootContext() {
    if (std::optional<Context> ctx = RuntimeContext()) return *ctx;
    return Context::Background();
  }
  // The controller as the tabs hold it (AppTabHost::Reaped).
  virtual std::shared_ptr<control::Controller> Reaped(std::shared_ptr<control::Controller> built) = 0;
  // The seams a built controller is prepared through.
  virtual TabSeams& TabBuildSeams() = 0;

  // With the registry's lock held for writing.
  virtual TabsCollection CollectTabsLocked(const std::string& override_id,
                                           const DesktopTabEntry* override_entry) = 0;
  [[nodiscard]] virtual Error SaveTabsLocked() = 0;
  [[nodiscard]] virtual Error SaveTabChangeLocked(const std::function<void()>& undo) = 0;
  virtual void UnregisterNewTabLocked(const WorkspaceTab& tab, const std::string& active_before) = 0;
  virtual bool BuildFailedLocked(WorkspaceTab& tab, const Error& err) = 0;
  // Lets the tab's session lease go (AppTabHost::ReleaseSessionLease).
  virtual void ReleaseTabSessionLeaseLocked(WorkspaceTab& tab) = 0;

  // Without the registry's lock: a failed save of a change that already happened is
  // logged and told in the tab.
  virtual void NoteTabsKeptInMemory(WorkspaceTab* tab, const Error& err) = 0;
  // Closes the tab's workspace-change snapshot; a swap does so before the old
  // controller goes.
  virtual void CloseWorkspaceChangeSnapshot(const std::string& tab_id) = 0;
  // Tells the page that the tab's runtime is ready.
  virtual void EmitReady(const std::string& tab_id) = 0;
};

}  // namespace kestrune::desktop
