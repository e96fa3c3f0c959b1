// An exclusive advisory lock on a directory, held by a writer across a read and
// rewrite of the files in it so that writers in other processes wait for it.
// flock(2) on the directory itself: no lock file appears beside the data, each holder
// opens its own descriptor (so threads of one process exclude each other as
// processes do), and a holder killed with SIGKILL releases the lock with its
// descriptors.
//
//   auto lock = TRY(DirLock::Acquire(TRY(File::Open(dir, O_RDONLY | O_DIRECTORY))));
//   ... read, change, write ...        // released when lock goes out of scope
#pragma once

#include "base/error.h"
#include "fileutil/file.h"

namespace kestrune::fileutil {

// Another holder has the lock (a non-waiting attempt).
inline const Error kErrDirLocked = Error::New("directory is locked by another holder");

class DirLock {
 public:
  DirLock() = default;
  // Takes dir, an open directory, and waits until its lock is held.
  static Result<DirLock> Acquire(File dir);
  // As Acquire, but fails with kErrDirLocked at once when another holder has it.
  static Result<DirLock> TryAcquire(File dir);

  DirLock(DirLock&&) noexcept = default;
  DirLock& operator=(DirLock&&) noexcept = default;

  bool held() const { return dir_.valid(); }
  // The locked directory's descriptor.
  int fd() const { return dir_.fd(); }
  // Gives the lock up early; the destructor does the same.
  void Release() { (void)dir_.Close(); }

 private:
  explicit DirLock(File dir) : dir_(std::move(dir)) {}
  static Result<DirLock> lock(File dir, int op);
  File dir_;
};

}  // namespace kestrune::fileutil
