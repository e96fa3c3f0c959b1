// Which session directory the active tab works in, which known directory holds a
// path from the page (or its trash), and which sessions of a directory are open.
// The App lock is held only while tabs are read; paths are validated after it.
#include <set>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

Result<SessionBindings::KnownSessionPath> SessionBindings::TrashedSessionDir(std::string_view trashed_path) const {
  for (const std::string& dir : KnownSessionDirs()) {
    auto valid = ValidateTrashedSessionPath(dir, trashed_path);
    if (valid) return KnownSessionPath{dir, valid->path};
  }
  return Fail(
      i18n::SayError(i18n::text::kErrTrashedSessionOutsideDirsFmt, std::string(trashed_path)));
}

std::string SessionBindings::ActiveSessionDir() {
  std::shared_ptr<WorkspaceTab> tab = registry_.ActiveTab();
  if (!tab) return DesktopSessionDir("");
  if (auto pinned = ReconcileTabWithPinnedSessionMeta(tab.get());
      pinned && !strings::TrimSpace(*pinned).empty())
    return filepath::Dir(*pinned);
  auto lock = registry_.LockForReading();
  return tab->ctrl ? TabRuntimeSessionDir(tab.get()) : TabSessionDir(tab.get());
}

std::set<std::string> SessionBindings::OpenSessionPaths(std::string_view dir) const {
  std::vector<std::string> current;
  {
    auto lock = registry_.LockForReading();
    for (const auto& tab : registry_.RuntimeTabsLocked()) current.push_back(CurrentSessionPath(*tab));
  }
  std::set<std::string> open;
  for (const std::string& path : current) {
    if (strings::TrimSpace(path).empty()) continue;
    if (auto valid = ValidateSessionPath(dir, path)) open.insert(valid->path);
  }
  return open;
}

std::string SessionBindings::ActiveSessionPath(std::string_view dir) const {
  std::shared_ptr<WorkspaceTab> tab = registry_.ActiveTab();
  if (!tab) return "";
  std::string path;
  {
    auto lock = registry_.LockForReading();
    path = CurrentSessionPath(*tab);
  }
  auto valid = ValidateSessionPath(dir, path);
  return valid ? valid->path : "";
}

}  // namespace kestrune::desktop
