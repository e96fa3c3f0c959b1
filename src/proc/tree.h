// Process groups and tree kill: every child is started as the leader of a new
// session, so one signal to its group reaches every descendant that stayed in it.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "proc/command.h"

namespace kestrune::proc {

// A platform job handle; always 0 here, where the process group is the job.
using JobHandle = uintptr_t;

// Tracks descendants that leave the group; there is no such tracker on this
// platform, so both operations do nothing.
struct TreeTracker {
  int Kill() { return 0; }
  void Stop() {}
};

// SIGKILL to the command's whole group while its leader is unreaped; when that
// cannot be sent, to the process alone. Nothing for a missing or unstarted command.
void KillTree(Command* cmd);

// Makes the command start its child as the leader of a new session.
void SetProcessGroupKill(Command* cmd);

// SetProcessGroupKill, and the end of the command's context kills the tree.
void SetCancelKillsTree(Command* cmd);

struct StartTrackedResult {
  JobHandle job = 0;
  Error err;
};
StartTrackedResult StartTracked(Command* cmd);
void KillTracked(Command* cmd, JobHandle job);

// Lowers the started process's scheduling priority to nice 10.
void LowPriorityStarted(Command* cmd);

// For a login shell started only to print its search path: its own group, and an
// empty standard input so it can never wait for input.
void PrepareShellPATHProbe(Command* cmd);

}  // namespace kestrune::proc
