/*
 * Turns stat, a whole-file read and a directory listing into values or errors, with no state kept
 * between calls. Stat and ReadDir build their errors from errno, while ReadFile passes on those of
 * fileutil::File.
 */
#include "pathaudit/pathaudit.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "base/filepath.h"
#include "fileutil/file.h"
#include "fileutil/os_error.h"

namespace kestrune::pathaudit {
namespace {

// Gives the st_mode type bits for a d_type; 0, as for DT_UNKNOWN, sends ReadDir to fstatat.
mode_t TypeOf(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return S_IFDIR;
    case DT_REG:
      return S_IFREG;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      return 0;
  }
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(fileutil::PathError("stat", path, errno));
  FileInfo info;
  info.name = filepath::Base(path);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.mod_time = st.st_mtim;
  info.sys = st;
  return info;
}

Result<std::string> ReadFile(const std::string& path) {
  auto f = fileutil::File::Open(path, O_RDONLY);
  if (!f) return Fail(f.error());
  return f->ReadAll();
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(fileutil::PathError("open", path, errno));
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a failure sets errno, so a
    // stale value must be cleared first.
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      // Saved first, since closedir may change errno.
      int err = errno;
      ::closedir(dir);
      if (err != 0) return Fail(fileutil::PathError("readdirent", path, err));
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    mode_t type = TypeOf(ent->d_type);
    if (type == 0) {
      // Looks at the entry itself, so a link to a folder stays S_IFLNK. If this fails too, the
      // entry is still listed, with type 0.
      struct stat st {};
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = st.st_mode & S_IFMT;
    }
    out.push_back({std::move(name), type});
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace kestrune::pathaudit
