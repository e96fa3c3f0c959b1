// Starting the program again: the running executable with this process's arguments.
// The new process waits for this one to end before it takes the single-instance lock,
// so that it does not hand itself over to the instance that is going away.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kestrune::desktop {

// The variable that names the process a restarted one waits for.
inline constexpr std::string_view kRestartParentEnv = "KESTRUNE_RESTART_PARENT_PID";

// Starts /proc/self/exe with the arguments of /proc/self/cmdline (all but the
// program name), its output streams shared, and does not wait.
Error StartSelfAgain();

// In a restarted process: waits, at most about ten seconds, until the process the
// variable names has ended. Nothing when it is unset.
void WaitForRestartParent();

}  // namespace kestrune::desktop
