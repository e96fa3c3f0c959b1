// Everyday durable writes: replace a whole file so that readers see the old file or
// the new one, never a mix. These do not sync the directory and do not say whether a
// failed replacement reached the disk; stores that need that use strict_write.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::fileutil {

// Replaces path by data with exactly the permission bits perm: a hidden temporary
// file ".atomic-*.tmp" beside it is written, synced, given its mode and renamed over
// it. Missing directories are made 0755 when perm grants group or other bits, else
// 0700. Errors name path and wrap the cause; on failure the temporary file is gone and
// path keeps its old content (unless the copying fallback of ReplaceFile got as far
// as writing). Temporary files left by writers of path that died are removed once a
// later write of path succeeds (temp_file.h).
Error AtomicWriteFile(const std::string& path, std::string_view data, mode_t perm);

// AtomicWriteFile in two steps, for a store that replaces a second file right after
// a first: Prepare makes the temporary file, writes, syncs and gives it its mode
// (the slow part, which may run while the first file is written); Commit renames it
// over path. Dropped uncommitted, it removes its temporary file; either step's
// errors read as AtomicWriteFile's.
class PreparedAtomicWrite {
 public:
  static Result<PreparedAtomicWrite> Prepare(const std::string& path, std::string_view data, mode_t perm);
  // Prepare for data made piece by piece, so that a large file need not be held whole:
  // fill is called once with a writer that appends one piece to the temporary file.
  // An error of fill (its own, or one the writer gave it) is the result, and the
  // temporary file is removed.
  using Writer = std::function<Error(std::string_view piece)>;
  static Result<PreparedAtomicWrite> PrepareStreamed(const std::string& path, mode_t perm,
                                                     const std::function<Error(const Writer&)>& fill);
  PreparedAtomicWrite(PreparedAtomicWrite&&) noexcept;
  PreparedAtomicWrite& operator=(PreparedAtomicWrite&&) noexcept;
  ~PreparedAtomicWrite();

  // At most once.
  Error Commit();

  struct State;

 private:
  explicit PreparedAtomicWrite(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend Error commitPreparedWith(PreparedAtomicWrite& write,
                                  const std::function<void(std::chrono::milliseconds)>& sleep);
};
// Commit with the pauses of its ReplaceFile given.
Error commitPreparedWith(PreparedAtomicWrite& write,
                         const std::function<void(std::chrono::milliseconds)>& sleep);

// Moves the finished file source onto target: rename, else copy the bytes over target
// and remove source, retried 8 times with pauses of 20 ms times the attempt. Returns
// the last rename error when every attempt fails or source has disappeared.
Error ReplaceFile(const std::string& source, const std::string& target);

namespace detail {

using SleepFunc = std::function<void(std::chrono::milliseconds)>;
void RealSleep(std::chrono::milliseconds d);

Error replaceFileWithRetryPolicy(const std::string& source, const std::string& target, int retries,
                                 std::chrono::milliseconds base_delay, const SleepFunc& sleep = RealSleep);

// Copies source's bytes over target (never through a symbolic link at target), sets
// target's mode to source's and removes source.
Error copyOnto(const std::string& source, const std::string& target);

// AtomicWriteFile with the pauses of its ReplaceFile given.
Error atomicWriteFileWith(const std::string& path, std::string_view data, mode_t perm,
                          const SleepFunc& sleep);

inline constexpr int kReplaceRetries = 8;
inline constexpr std::chrono::milliseconds kReplaceBaseDelay{20};

}  // namespace detail
}  // namespace kestrune::fileutil
