// The session a tab runs now and the path of its usage telemetry beside it.
#include "desktop/tabs/tab.h"

#include <string>
#include <string_view>

#include "control/session_api.h"

namespace kestrune::desktop {

std::string CurrentSessionPath(const WorkspaceTab& tab) {
  if (tab.ctrl) {
    std::string p = tab.ctrl->SessionPath();
    if (!p.empty()) return p;
  }
  return tab.session_path;
}

}  // namespace kestrune::desktop
