/*
 * Builds the option functions that fill an Options value, and the real implementations used when
 * nothing is replaced. Each With function captures its argument in a closure and changes nothing
 * until that closure runs on an Options, so a later option overwrites what an earlier one set.
 */
#include "jobs/options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fileutil/atomic_write.h"
#include "fileutil/os_error.h"

namespace kestrune::jobs {

CancelableContext RealTimer(std::chrono::nanoseconds d) {
  return WithTimeout(Context::Background(), d);
}

ArtifactHooks DefaultArtifactHooks() {
  ArtifactHooks hooks;
  // Never over an existing file: where the file system cannot rename without
  // replacing, a hard link (which fails on an existing name) and an unlink do it.
  hooks.rename = [](const std::string& from, const std::string& to) -> Error {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Only EINVAL and ENOSYS, meaning the flag or the call is unsupported, lead on to the link. An
    // existing target gives EEXIST and ends here as an error.
    if (errno != EINVAL && errno != ENOSYS) return fileutil::LinkError("rename", from, to, errno);
    if (::link(from.c_str(), to.c_str()) != 0) return fileutil::LinkError("rename", from, to, errno);
    if (::unlink(from.c_str()) != 0) return fileutil::PathError("remove", from, errno);
    return {};
  };
  hooks.write_log = [](fileutil::File& log, std::string_view data) { return log.WriteAll(data); };
  hooks.write_meta = [](const std::string& path, std::string_view data, mode_t mode) {
    return fileutil::AtomicWriteFile(path, data, mode);
  };
  return hooks;
}

Option WithStalledWarningAfter(std::chrono::nanoseconds d) {
  return [d](Options& o) {
    if (d > std::chrono::nanoseconds::zero()) o.stalled_warning = d;
  };
}

Option WithClock(std::shared_ptr<const Clock> clock) {
  return [clock = std::move(clock)](Options& o) { o.clock = clock; };
}

Option WithTimer(TimerFunc timer) {
  return [timer = std::move(timer)](Options& o) { o.timer = timer; };
}

Option WithTempRootParent(std::string dir) {
  return [dir = std::move(dir)](Options& o) { o.temp_root_parent = dir; };
}

Option WithArtifactHooks(ArtifactHooks hooks) {
  return [hooks = std::move(hooks)](Options& o) {
    // Calling an empty std::function throws, so an unset member must not overwrite a working one.
    if (hooks.rename) o.hooks.rename = hooks.rename;
    if (hooks.write_log) o.hooks.write_log = hooks.write_log;
    if (hooks.write_meta) o.hooks.write_meta = hooks.write_meta;
  };
}

std::chrono::seconds StalledWarningForSetting(std::optional<int64_t> seconds) {
  constexpr int64_t kDefault = 900;
  constexpr int64_t kMax = 86400;
  if (!seconds || *seconds < 0) return std::chrono::seconds(kDefault);
  // Capping the count here, so that 100000 becomes 86400, also keeps a huge setting from
  // overflowing when the seconds are converted to nanoseconds.
  return std::chrono::seconds(*seconds > kMax ? kMax : *seconds);
}

}  // namespace kestrune::jobs
