// The one door through which settings-like files are read (configuration files and
// their merges, plugin packages, hook and trust files, the desktop's own state), so
// those reads stay in one place. Errors are the platform's, unchanged: test them with
// fileutil::IsNotExist and friends.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrune::pathaudit {

// What stat(2) says of a file, in the shape of Go's fs.FileInfo.
struct FileInfo {
  std::string name;  // the last element of the path
  int64_t size = 0;
  mode_t mode = 0;  // st_mode: type and permission bits
  struct timespec mod_time {};
  struct stat sys {};

  bool IsDir() const { return S_ISDIR(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
  mode_t Perm() const { return mode & 0777; }
};

struct DirEntry {
  std::string name;
  mode_t type = 0;  // S_IFDIR, S_IFREG, S_IFLNK, ... (0 when the file system does not say)

  bool IsDir() const { return type == S_IFDIR; }
};

// stat(2), following symbolic links.
Result<FileInfo> Stat(const std::string& path);

// The whole content of the file.
Result<std::string> ReadFile(const std::string& path);

// The directory's entries (without "." and ".."), sorted by name.
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

}  // namespace kestrune::pathaudit
