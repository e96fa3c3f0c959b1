// An exclusive advisory lock on a memory directory, held while a writer reads and
// rewrites its index. flock(2) on the directory itself: no lock file appears among
// the memories, and each holder opens its own descriptor, so threads of one process
// exclude each other as other processes do.
#pragma once

#include <string>

#include "base/error.h"
#include "fileutil/file.h"

namespace kestrune::memory::detail {

class DirLock {
 public:
  // Blocks until the lock on dir (which must exist) is held.
  static Result<DirLock> Acquire(const std::string& dir);

  DirLock(DirLock&&) noexcept = default;
  DirLock& operator=(DirLock&&) noexcept = default;
  // Closing the descriptor releases the lock.
  ~DirLock() = default;

 private:
  explicit DirLock(fileutil::File dir) : dir_(std::move(dir)) {}
  fileutil::File dir_;
};

}  // namespace kestrune::memory::detail
