// Running a command under tracking: cancelling it kills its whole process tree, and
// a cancelled command whose wait stays blocked (a descendant that left the group
// still holds its output pipes) releases its caller after a grace period while a
// background task keeps killing and finally gives up the output.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "proc/command.h"
#include "proc/tree.h"

namespace kestrune::proc {

struct RunOptions {
  // Run under tracking with the cancellation protocol; false runs plainly (for a
  // command that starts something meant to outlive it).
  bool track = false;
  // How long to wait for the process after the first kill (tracked or not); 0 or
  // less means 1 s.
  std::chrono::nanoseconds cancel_wait_grace{0};
  // Between repeated kills once the grace expired; 0 or less means 500 ms.
  std::chrono::nanoseconds cancel_retry_interval{0};
  // For how long kills are repeated; 0 or less means 5 s.
  std::chrono::nanoseconds cancel_retry_window{0};
  // Copied into the diagnostics only.
  std::string source;
  std::string shell_kind;
  std::string shell_path;
  std::string command_preview;
};

struct RunDiagnostics {
  std::string source;
  std::string shell_kind;
  std::string shell_path;
  std::string command_preview;
  int64_t root_pid = 0;
  bool tracked = false;
  bool job_object_created = false;
  bool tree_tracker_started = false;
  int64_t kill_calls = 0;
  int64_t tree_kill_attempts = 0;
  int64_t retry_kill_calls = 0;
  bool cancel_wait_grace_expired = false;
  int64_t cancel_retry_window_millis = 0;
};

class TrackedCommand {
 public:
  explicit TrackedCommand(std::shared_ptr<Command> cmd) : cmd_(std::move(cmd)) {}

  const std::shared_ptr<Command>& command() const { return cmd_; }

  // Marks it killed, counts the call and kills the tree (outside the lock).
  void Kill();
  void StopTracking();
  RunDiagnostics Diagnostics() const;
  bool Killed() const;

 private:
  friend struct RunAccess;
  std::shared_ptr<Command> cmd_;
  mutable std::mutex mu_;
  JobHandle job_ = 0;
  std::optional<TreeTracker> tracker_;
  bool killed_ = false;
  RunDiagnostics diag_;
};

// The same on a tracked command that may be missing: nothing, or zero diagnostics.
void Kill(TrackedCommand* tracked);
RunDiagnostics Diagnostics(const TrackedCommand* tracked);

// Why a cancelled run ended: the context's error and what the wait returned. Its
// text is the cause's, else the wait error's, else "command wait canceled"; Is and
// As see both.
struct CanceledWaitError {
  Error cause;
  Error wait_err;
};
Error MakeCanceledWaitError(Error cause, Error wait_err);

struct RunResult {
  std::shared_ptr<TrackedCommand> tracked;  // null for an untracked run
  Error err;
};

// Runs cmd (not yet started; its context, arguments, environment and output are
// the caller's) to completion. A tracked run cancelled by ctx returns a
// CanceledWaitError when the process ended within the grace, else ctx.Err() right
// after the grace, leaving a background task to kill again every interval and, at
// the end of the window, to give up the output so the wait finishes. An untracked
// run cancelled by ctx returns what the wait gave when it ended within the grace;
// else it gives up the output still held by an escaped descendant, reaps the
// killed leader and returns a CanceledWaitError.
RunResult RunCommand(const Context& ctx, std::shared_ptr<Command> cmd, RunOptions options);

// Waits until every background retry task of earlier runs has finished; for tests
// and shutdown.
void WaitForBackgroundCleanup();

}  // namespace kestrune::proc
