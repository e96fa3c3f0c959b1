/*
 * Makes each command the leader of its own session, so that one signal to its group reaches its
 * descendants. The setup functions must run before Start, since they only fill in start
 * attributes.
 */
#include "proc/tree.h"

#include <signal.h>

namespace kestrune::proc {

void KillTree(Command* cmd) {
  if (!cmd || !cmd->Started()) return;
  if (cmd->SignalGroup(SIGKILL)) return;
  (void)cmd->Signal(SIGKILL);
}

void SetProcessGroupKill(Command* cmd) {
  if (!cmd) return;
  // Keeps attributes the caller has already set.
  if (!cmd->attr) cmd->attr.emplace();
  cmd->attr->setsid = true;
}

void SetCancelKillsTree(Command* cmd) {
  if (!cmd) return;
  SetProcessGroupKill(cmd);
  // Holds a raw pointer to the command that stores it, so it adds no ownership cycle.
  cmd->cancel = [cmd]() -> Error {
    KillTree(cmd);
    return cmd->ctx.Err();
  };
}

StartTrackedResult StartTracked(Command* cmd) {
  if (!cmd) return {0, Error::New("exec: no command")};
  SetProcessGroupKill(cmd);
  return {0, cmd->Start()};
}

void KillTracked(Command* cmd, JobHandle) {
  KillTree(cmd);
}

void LowPriorityStarted(Command* cmd) {
  if (!cmd || !cmd->Started()) return;
  (void)cmd->SetPriority(10);
}

void PrepareShellPATHProbe(Command* cmd) {
  if (!cmd) return;
  SetProcessGroupKill(cmd);
  cmd->std_in = Stdio::Null();
}

}  // namespace kestrune::proc
