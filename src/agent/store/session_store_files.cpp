#include "agent/store/session_store_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"

namespace kestrune::agent::detail {

Result<std::string> readWholeFile(const std::string& path) {
  // Non-blocking, so a FIFO put where a session file belongs cannot hang a reader.
  auto file = fileutil::File::Open(path, O_RDONLY | O_NONBLOCK);
  if (!file) return Fail(file.error());
  auto st = file->Stat();
  if (!st) return Fail(st.error());
  if (!S_ISREG(st->st_mode)) return Fail(Errorf("read %s: not a regular file", path));
  return file->ReadAll();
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
