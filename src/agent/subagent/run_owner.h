// Which process drives a sub-agent run, so the start-up repair can tell a run left
// behind by a process that has ended from a live run of another tab or another
// process over the same sessions directory. A process is named by the kernel's boot
// id, its pid and its start time in clock ticks since boot: a pid reused after the
// owner died has another start time, and after a reboot every recorded run is over.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::agent {

struct RunOwner {
  std::string boot_id;
  int64_t pid = 0;
  int64_t process_start = 0;  // field 22 of /proc/<pid>/stat

  bool empty() const { return pid == 0; }
  bool operator==(const RunOwner&) const = default;
};
// {"bootId", "pid", "processStart"}.
void to_json(Json& j, const RunOwner& v);
Error FromJson(const Json& j, RunOwner* out);

// This process, computed once.
const RunOwner& CurrentRunOwner();

// Whether owner names a process that is still running on this machine since this
// boot. An empty owner (a record written before owners were kept) is not alive.
bool RunOwnerAlive(const RunOwner& owner);

namespace detail {
// The start time of pid in clock ticks since boot; an error when there is no such
// process.
Result<int64_t> processStartTicks(int64_t pid);
}  // namespace detail

}  // namespace kestrune::agent
