#include "jobs/options.h"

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
  hooks.rename = [](const std::string& from, const std::string& to) -> Error {
    if (std::rename(from.c_str(), to.c_str()) != 0) return fileutil::LinkError("rename", from, to, errno);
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
    if (hooks.rename) o.hooks.rename = hooks.rename;
    if (hooks.write_log) o.hooks.write_log = hooks.write_log;
    if (hooks.write_meta) o.hooks.write_meta = hooks.write_meta;
  };
}

std::chrono::seconds StalledWarningForSetting(std::optional<int64_t> seconds) {
  constexpr int64_t kDefault = 900;
  constexpr int64_t kMax = 86400;
  if (!seconds || *seconds < 0) return std::chrono::seconds(kDefault);
  return std::chrono::seconds(*seconds > kMax ? kMax : *seconds);
}

}  // namespace kestrune::jobs
