/*
 * Builds an identity string from the device and inode that fstat reports, and reads link counts
 * the same way. Path opens the file only for the duration of the call, then shares fileIdentity
 * with File.
 */
#include "fileutil/fileidentity/fileidentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fileutil/file.h"
#include "fileutil/os_error.h"

namespace kestrune::fileutil::fileidentity {
namespace {

Result<std::string> fileIdentity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", "fd " + std::to_string(fd), errno));
  // Linux's dev_t is 64 bits wide; it is printed whole so no two devices collide.
  uint64_t dev = static_cast<uint64_t>(st.st_dev);
  // Both numbers are lower-case hex without padding: device 2051 and inode 255 give "unix:803:ff".
  return Sprintf("unix:%x:%x", dev, static_cast<uint64_t>(st.st_ino));
}

Result<uint64_t> fileLinkCount(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", "fd " + std::to_string(fd), errno));
  return static_cast<uint64_t>(st.st_nlink);
}

}  // namespace

Result<std::string> Path(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when path names a FIFO. Opening for
  // reading also means an unreadable file fails here.
  auto f = fileutil::File::Open(path, O_RDONLY | O_NONBLOCK);
  if (!f) return Fail(f.error());
  return fileIdentity(f->fd());
}

Result<std::string> File(int fd) {
  if (fd < 0) return Fail(Error::New("file identity: nil file"));
  return fileIdentity(fd);
}

Result<uint64_t> LinkCount(int fd) {
  if (fd < 0) return Fail(Error::New("file link count: nil file"));
  return fileLinkCount(fd);
}

}  // namespace kestrune::fileutil::fileidentity
