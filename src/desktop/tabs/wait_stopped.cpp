/*
 * Polls a session between pauses until it stops or the limit is used up.
 */
#include "desktop/tabs/wait_stopped.h"

#include <string>
#include <thread>

#include "control/session_api.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

Error WaitControllerStopped(const control::SessionAPI* ctrl, const StopWait& wait) {
  std::chrono::milliseconds waited{0};
  while (ctrl != nullptr && ctrl->Running()) {
    if (waited >= wait.limit) return i18n::SayError(i18n::text::kErrStopWaitTimedOut);
    if (wait.sleep)
      wait.sleep(wait.poll);
    else
      std::this_thread::sleep_for(wait.poll);
    // Adds the nominal pause, not clock time: by default 500 pauses, then one last Running check
    // before failing.
    waited += wait.poll;
  }
  return {};
}

}  // namespace kestrune::desktop
