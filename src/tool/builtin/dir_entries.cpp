/*
 * Lists one directory's entries, each with its type, sorted by name. The two readers differ in how
 * they open the directory, by plain path or refusing links, and both pass the descriptor to
 * readEntries, which owns it from then on.
 */
#include "tool/builtin/dir_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "fileutil/os_error.h"
#include "tool/builtin/confine.h"

namespace kestrune::tool::builtin {

namespace {

Result<std::vector<DirEntry>> readEntries(int fd, const std::string& path, bool with_sizes) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(fileutil::PathError("open", path, err));
  }
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared again after each entry, because a failed fstatat would otherwise look like a failed
  // read.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_DIR, e->d_type == DT_LNK};
    // Some filesystems do not report a type, so the entry itself is examined, without following a
    // link.
    if (e->d_type == DT_UNKNOWN || with_sizes) {
      struct stat st;
      const bool known = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (e->d_type == DT_UNKNOWN) {
        entry.is_dir = known && S_ISDIR(st.st_mode);
        // Unknown counts as a link: whoever relies on the flag resolves the path then.
        entry.is_link = !known || S_ISLNK(st.st_mode);
      }
      if (with_sizes && known) entry.size = static_cast<int64_t>(st.st_size);
    }
    out.push_back(std::move(entry));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(fileutil::PathError("readdirent", path, err));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

std::string childPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  // The root already ends in a slash: "/" and "etc" give "/etc".
  if (!dir.ends_with('/')) out += '/';
  out += name;
  return out;
}

Result<std::vector<DirEntry>> readDirSorted(std::string_view dir) {
  const std::string path(dir);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(fileutil::PathError("open", path, errno));
  return readEntries(fd, path, false);
}

Result<std::vector<DirEntry>> readCheckedDirSorted(const std::string& real, std::string_view shown,
                                                   bool with_sizes) {
  fileutil::File dir = TRY(OpenNoFollow(real, shown, O_RDONLY | O_DIRECTORY));
  // Release gives up the descriptor, so it is not closed twice.
  return readEntries(dir.Release(), std::string(shown), with_sizes);
}

}  // namespace kestrune::tool::builtin
