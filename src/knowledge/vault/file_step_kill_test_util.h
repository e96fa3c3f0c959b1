// Kills a test's child process at an exact file step. A test program linked with
// file_step_kill_test_util.cpp has the C library's file-changing calls (write and
// pwrite to a regular file, fsync, fdatasync, ftruncate, rename, link, unlink,
// rmdir, mkdir, in their plain and "at" forms) wrapped: while a count is open, each
// call is counted before it runs, and the call that would be step die_at sends the
// process SIGKILL instead. Every layer's file work (the store's tables, the vault's,
// the atomic writes inside them, a run's own directories and lock files) passes
// there, so a test that kills at each n from 1 to the counted total has left the
// files in every state a crash can leave them in.
//
//   StartFileStepCount();          // in a child: count a whole run
//   Run();
//   Report(out, std::to_string(StopFileStepCount()));
//
//   StartFileStepCount(n);         // in another child: die before the n-th step
//   Run();
#pragma once

#include <cstdint>

namespace kestrune::knowledge::vault::testing {

// Opens the count at zero; die_at > 0 kills the process at that step.
void StartFileStepCount(int64_t die_at = 0);
// While skip holds, fsync and fdatasync return at once without syncing (still
// counted). A process killed by a signal loses nothing the kernel holds: only a
// machine that stops loses what was not synced, which these tests do not model, and
// the syncs of a few hundred runs would cost minutes of waiting on the disk.
void SkipFileSyncs(bool skip);
// Closes the count and gives the steps counted since it opened.
int64_t StopFileStepCount();

}  // namespace kestrune::knowledge::vault::testing
