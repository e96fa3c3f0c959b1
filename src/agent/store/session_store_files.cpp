#include "agent/store/session_store_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"

namespace kestrune::agent::detail {

namespace {

// name in the directory open as dir_fd (AT_FDCWD: name is a path); path is what
// errors name. The status it checked is left in st_out when given.
Result<fileutil::File> openRegularFileAt(int dir_fd, const std::string& name, const std::string& path,
                                         struct stat* st_out = nullptr) {
  // Non-blocking, so a FIFO put where a session file belongs cannot hang a reader.
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(fileutil::PathError("open", path, errno));
  fileutil::File file(fd, path);
  auto st = file.Stat();
  if (!st) return Fail(st.error());
  // Kept in English for the log and the model, said in the reader's language where a
  // person reads it (the checkpoint store's reads say the same words).
  if (!S_ISREG(st->st_mode)) return Fail(i18n::KeptEnglishError(i18n::text::kErrCheckpointReadNotRegularFmt, path));
  if (st_out != nullptr) *st_out = *st;
  return file;
}

Result<fileutil::File> openRegularFile(const std::string& path) { return openRegularFileAt(AT_FDCWD, path, path); }

// Pieces of this size stay in the processor's cache while they are compared.
constexpr size_t kChunkBytes = size_t{256} << 10;

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  std::string out;
  TRY(readWholeFileInto(path, out));
  return out;
}

// A transcript can be tens of megabytes: read straight into the buffer, never
// filled first.
Result<std::string_view> readWholeFileInto(const std::string& path, std::string& buffer) {
  fileutil::File file = TRY(openRegularFile(path));
  TRY(file.ReadAllInto(buffer));
  return std::string_view(buffer);
}

Result<std::string> readWholeFileAt(int dir_fd, const std::string& name, const std::string& path,
                                    struct stat* st_out) {
  struct stat st {};
  fileutil::File file = TRY(openRegularFileAt(dir_fd, name, path, &st));
  if (st_out != nullptr) *st_out = st;
  // A sidecar is read whole at once: the size just looked at, and one byte more to
  // tell that it did not grow; only one that did, or came back short, reads on.
  const size_t expect = static_cast<size_t>(st.st_size);
  std::string out;
  Error err;
  out.resize_and_overwrite(expect + 1, [&](char* p, size_t n) {
    auto got = file.Read(p, n);
    if (!got) {
      err = got.error();
      return size_t{0};
    }
    return *got;
  });
  if (err) return Fail(err);
  if (expect != 0 && out.size() == expect) return out;
  std::string rest;
  TRY(file.ReadAllInto(rest));
  out += rest;
  return out;
}

Error readFileChunks(const std::string& path, const std::function<bool(std::string_view)>& fn) {
  fileutil::File file = TRY(openRegularFile(path));
  std::string buf;
  buf.resize_and_overwrite(kChunkBytes, [](char*, size_t n) { return n; });
  for (;;) {
    auto n = file.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0 || !fn(std::string_view(buf.data(), *n))) return {};
  }
}

Error makeParentDir(const std::string& path) {
  return fileutil::MkdirAllPath(filepath::Dir(path), 0755);
}

Result<Time> modTime(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(fileutil::PathError("stat", path, errno));
  return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace kestrune::agent::detail
