// The session a tab runs now and the path of its usage telemetry beside it.
#include "desktop/tab.h"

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

std::string TelemetrySidecarPath(std::string_view session_path) {
  if (session_path.find_first_not_of(" \t\r\n") == std::string_view::npos) return "";
  constexpr std::string_view kSuffix = ".telemetry.json";
  if (session_path.ends_with(kSuffix)) return std::string(session_path);
  return std::string(session_path) + std::string(kSuffix);
}

}  // namespace kestrune::desktop
