// The configuration write lock: one exclusive advisory lock per settings file (the
// user file, a project file, a knowledge store's HEAD), held in an empty companion
// file named like the target with ".kestrune.lock" appended, so the target itself can
// be replaced atomically while the lock is held. The companion of a workspace's own
// settings file at its root ("kestrune.toml", ".mcp.json") lies in the program's
// folder there, whose ignore file keeps it out of the project's commits. It
// serialises writers across processes and across tasks of one process (each
// acquisition opens its own descriptor), waits as long as the holder keeps it, and
// is not re-entrant: inside the callback use the `...Locked` operations, never a
// second lock of the same path.
//
//   Error err = WithFileWriteLock(path, [&]() -> Error {
//     Config cfg = TRY(LoadFileForEdit(path));   // read inside the lock
//     TRY(SetAutoPlan(cfg, "on"));
//     return SaveToLocked(cfg, path);
//   });
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::config {

inline constexpr std::string_view kConfigLockSuffix = ".kestrune.lock";

// The companion lock file of path; a workspace's settings file whose program folder
// is a link (or no folder) keeps its lock beside it.
std::string LockFilePath(std::string_view path);

// Runs fn while holding the lock of path and returns fn's error unchanged. A blank
// path gives "config lock: empty path"; a failure to take the lock ("config lock
// directory: %w", a workspace folder that is gone among them; "config lock open: %w",
// "config lock permissions: %w", "config lock is unsafe", "config lock acquire: %w")
// is returned without running fn. The lock is released on every way out of fn,
// exceptions included. The lock file is never removed; a process that dies holding
// the lock loses it with its descriptors.
Error WithFileWriteLock(std::string_view path, const std::function<Error()>& fn);

namespace detail {

// A held lock; releasing (or destroying) it unlocks and closes the descriptor.
class ConfigWriteLock {
 public:
  ConfigWriteLock() = default;
  explicit ConfigWriteLock(int fd) : fd_(fd) {}
  ConfigWriteLock(ConfigWriteLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ConfigWriteLock& operator=(ConfigWriteLock&& other) noexcept;
  ConfigWriteLock(const ConfigWriteLock&) = delete;
  ConfigWriteLock& operator=(const ConfigWriteLock&) = delete;
  ~ConfigWriteLock() { Release(); }

  void Release();

 private:
  int fd_ = -1;
};

// Takes the lock of path (not trimmed): the parent directory is made (0700) when
// missing, except for a workspace's own settings file, whose workspace folder must be
// there (its program folder is made inside it, 0700), the lock file opened read-write without following a link at its name,
// created 0600, set to 0600 and checked through its descriptor to be a regular
// file with exactly those bits, then locked exclusively, waiting without time-out.
Result<ConfigWriteLock> lockConfigWriteFile(const std::string& path);

}  // namespace detail
}  // namespace kestrune::config
