/*
 * Owns one POSIX descriptor and turns the result of each system call into an Error that carries
 * the operation and the stored name. A negative fd_ means closed: Write, Read, Sync, Stat, Chmod
 * and Seek then report EBADF without a system call, while Close succeeds. WriteAll and ReadAllInto
 * loop over Write and Read, which handle EINTR, so the loops only have to deal with short counts
 * and real errors.
 */
#include "fileutil/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fileutil/os_error.h"

namespace kestrune::fileutil {

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the object's own descriptor. Closing the old
  // descriptor first keeps it from leaking, and its close error is dropped here.
  if (this != &other) {
    Close();
    fd_ = other.Release();
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  Close();
}

Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return File(fd, path);
}

Error File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Marked closed before the system call, so even a failing close is not repeated later on a
  // number the kernel may have handed out again.
  fd_ = -1;
  // Linux releases the descriptor even when close reports EINTR, so never retry.
  if (::close(fd) != 0 && errno != EINTR) return PathError("close", name_, errno);
  return {};
}

int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<size_t> File::Write(std::string_view data) {
  if (fd_ < 0) return Fail(PathError("write", name_, EBADF));
  ssize_t n;
  do {
    n = ::write(fd_, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(PathError("write", name_, errno));
  return static_cast<size_t>(n);
}

Error File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    auto n = Write(data);
    if (!n) return n.error();
    // A zero count for non-empty data would leave data unchanged and loop forever, so it ends as
    // EIO.
    if (*n == 0) return PathError("write", name_, EIO);
    data.remove_prefix(*n);
  }
  return {};
}

Result<size_t> File::Read(char* buf, size_t n) {
  if (fd_ < 0) return Fail(PathError("read", name_, EBADF));
  ssize_t got;
  do {
    got = ::read(fd_, buf, n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Fail(PathError("read", name_, errno));
  return static_cast<size_t>(got);
}

Result<std::string> File::ReadAll() {
  std::string out;
  TRY(ReadAllInto(out));
  return out;
}

Error File::ReadAllInto(std::string& out) {
  // Straight into out, never filled first. A regular file whose read comes back
  // short with exactly the size fstat reported is at its end, so the read that would
  // only confirm it is left out; a file that grew meanwhile reads on to its end.
  size_t expect = 0;
  if (auto st = Stat(); st && S_ISREG(st->st_mode) && st->st_size > 0) expect = static_cast<size_t>(st->st_size);
  out.clear();
  // One byte more than fstat reported: for a 10-byte file the read asks for 11, gets 10 and stops
  // there. Size 0 or a non-regular file starts at 16384 and reads until a zero count.
  size_t room = expect ? expect + 1 : 16384;
  for (;;) {
    const size_t len = out.size();
    Error err;
    bool end = false;
    out.resize_and_overwrite(len + room, [&](char* p, size_t) {
      auto n = Read(p + len, room);
      if (!n) {
        err = n.error();
        // The returned length is what out keeps, so a failed read drops only the new room.
        return len;
      }
      end = *n == 0 || (len + *n == expect && *n < room);
      return len + *n;
    });
    if (err) return err;
    if (end) return {};
    // Room grows with what was read, which keeps the number of rounds low for large files.
    room = std::max(room, out.size());
  }
}

Error File::Sync() {
  if (fd_ < 0) return PathError("sync", name_, EBADF);
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return PathError("sync", name_, errno);
  return {};
}

Result<struct stat> File::Stat() const {
  struct stat st {};
  if (fd_ < 0) return Fail(PathError("stat", name_, EBADF));
  if (::fstat(fd_, &st) != 0) return Fail(PathError("stat", name_, errno));
  return st;
}

Error File::Chmod(mode_t mode) {
  if (fd_ < 0) return PathError("chmod", name_, EBADF);
  if (::fchmod(fd_, mode) != 0) return PathError("chmod", name_, errno);
  return {};
}

Result<off_t> File::Seek(off_t offset, int whence) {
  if (fd_ < 0) return Fail(PathError("seek", name_, EBADF));
  off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) return Fail(PathError("seek", name_, errno));
  return r;
}

}  // namespace kestrune::fileutil
