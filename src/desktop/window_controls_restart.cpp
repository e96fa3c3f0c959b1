#include "desktop/window_controls.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "desktop/restart.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {

Error WindowControls::RestartApplication() {
  Restarter r = restarter_;
  if (!r.start) r.start = StartSelfAgain;
  if (!r.exit) r.exit = [] { std::_Exit(0); };
  // The ordered shutdown first, so that no session, telemetry or lease is lost by
  // the exit that follows.
  // A program that cannot be found again is reported before anything is stopped.
  if (::access("/proc/self/exe", X_OK) != 0)
    return Errorf("find the running executable: %w", fileutil::SystemErrnoError(errno));
  options_.shutdown_for_exit();
  TRY(r.start());
  r.exit();
  return {};
}

}  // namespace kestrune::desktop
