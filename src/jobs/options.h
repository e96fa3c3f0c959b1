// The settings of a job manager, given to NewManager as option functions applied in
// order. Beside the stall warning, the clock, the timers, the place of the temporary
// root and the file operations of the job artifacts can be replaced, so tests control
// time and provoke file failures:
//   auto manager = jobs::NewManager(sink, {jobs::WithStalledWarningAfter(900s)});
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "fileutil/file.h"

namespace kestrune::jobs {

// Starts a timer of d: the returned context ends when it fires (at once for d <= 0);
// calling cancel stops it.
using TimerFunc = std::function<CancelableContext(std::chrono::nanoseconds d)>;
// The real timer, on the steady clock.
CancelableContext RealTimer(std::chrono::nanoseconds d);

// The file operations of the job artifacts that may fail for reasons tests cannot
// bring about with real files (a full disk, another file system).
struct ArtifactHooks {
  // Renames a job file; any failure makes the move copy the file instead.
  std::function<Error(const std::string& from, const std::string& to)> rename;
  // Writes output to the open log.
  std::function<Error(fileutil::File& log, std::string_view data)> write_log;
  // Replaces a metadata file whole.
  std::function<Error(const std::string& path, std::string_view data, mode_t mode)> write_meta;
};
// rename(2), a write of every byte, and the atomic write of fileutil.
ArtifactHooks DefaultArtifactHooks();

struct Options {
  // Silence after which a running job is reported as possibly stalled; 0 turns the
  // check off.
  std::chrono::nanoseconds stalled_warning{0};
  std::shared_ptr<const Clock> clock;  // null: the system clock
  TimerFunc timer;                     // empty: RealTimer
  // Where the temporary root "kestrune-jobs-*" is made; empty: $TMPDIR, else /tmp.
  std::string temp_root_parent;
  ArtifactHooks hooks;  // empty members: the defaults
};

using Option = std::function<void(Options&)>;

// Sets the stall warning when d is above 0; otherwise leaves it as it is.
Option WithStalledWarningAfter(std::chrono::nanoseconds d);
Option WithClock(std::shared_ptr<const Clock> clock);
Option WithTimer(TimerFunc timer);
Option WithTempRootParent(std::string dir);
// Replaces the hooks that are set in hooks; the others keep their defaults.
Option WithArtifactHooks(ArtifactHooks hooks);

// The stall warning for the setting "stalled_warning_seconds" of
// [tools.background_jobs]: absent or negative gives 900 s, more than a day gives a
// day, and 0 gives 0 (no stall checks).
std::chrono::seconds StalledWarningForSetting(std::optional<int64_t> seconds);

}  // namespace kestrune::jobs
