#include "desktop/tabs/wait_stopped.h"
#include "control/session_api.h"

#include <thread>

namespace kestrune::desktop {

Error WaitControllerStopped(const control::SessionAPI* ctrl, const StopWait& wait) {
  std::chrono::milliseconds waited{0};
  while (ctrl != nullptr && ctrl->Running()) {
    if (waited >= wait.limit) return Error::New("timed out waiting for cancelled session work to stop");
    if (wait.sleep)
      wait.sleep(wait.poll);
    else
      std::this_thread::sleep_for(wait.poll);
    waited += wait.poll;
  }
  return {};
}

}  // namespace kestrune::desktop
