// The destroy and open gates of a session. Both read the runtimes under the App
// lock for reading and ask nothing that waits: IsDestroyingSession only looks at
// the controller's teardown set.
#include "desktop/tabs/session_gates.h"

#include "base/strings.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"

namespace kestrune::desktop {

bool TabMatchesSession(const WorkspaceTab* tab, std::string_view dir, std::string_view path) {
  if (tab == nullptr) return false;
  std::string current = CurrentSessionPath(*tab);
  if (strings::TrimSpace(current).empty()) return false;
  auto valid = ValidateSessionPath(dir, current);
  return valid && valid->path == path;
}

bool SessionBindings::SessionDestroying(std::string_view dir, std::string_view path) const {
  auto lock = registry_.LockForReading();
  for (const auto& tab : registry_.RuntimeTabsLocked()) {
    if (!tab->ctrl || TabRuntimeSessionDir(tab.get()) != dir) continue;
    if (tab->ctrl->IsDestroyingSession(path)) return true;
  }
  return false;
}

bool SessionBindings::SessionOpen(std::string_view dir, std::string_view path) const {
  auto lock = registry_.LockForReading();
  for (const auto& tab : registry_.RuntimeTabsLocked())
    if (TabMatchesSession(tab.get(), dir, path)) return true;
  return false;
}

}  // namespace kestrune::desktop
