// An open file descriptor that closes itself, with Go-shaped errors for its calls.
// Every descriptor the package opens is close-on-exec.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::fileutil {

class File {
 public:
  File() = default;
  // Takes ownership of fd; name is what errors and Name() report.
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept : fd_(other.Release()), name_(std::move(other.name_)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // open(2) with O_CLOEXEC added.
  static Result<File> Open(const std::string& path, int flags, mode_t mode = 0);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& Name() const { return name_; }

  // Closes the descriptor; later calls are no-ops that report success.
  Error Close();
  // Gives up ownership without closing.
  int Release();

  // One write(2) call, retried on EINTR.
  Result<size_t> Write(std::string_view data);
  // Writes everything, looping over short writes.
  Error WriteAll(std::string_view data);
  // One read(2) call; 0 at end of file.
  Result<size_t> Read(char* buf, size_t n);
  // Reads to the end of the file.
  Result<std::string> ReadAll();
  // The same into out, which keeps its capacity for the next read; on failure out
  // holds what was read before it.
  Error ReadAllInto(std::string& out);
  Error Sync();
  Result<struct stat> Stat() const;
  Error Chmod(mode_t mode);
  Result<off_t> Seek(off_t offset, int whence);

 private:
  int fd_ = -1;
  std::string name_;
};

// Two statuses name the same file (device and inode equal).
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace kestrune::fileutil
