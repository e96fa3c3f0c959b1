// Small file helpers the session store shares: whole-file reads, directory creation
// and modification times. Errors are the platform's, Go-shaped (fileutil/os_error.h).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"

namespace kestrune::agent::detail {

// The whole file; a missing file gives an error that fileutil::IsNotExist reports.
Result<std::string> readWholeFile(const std::string& path);
// The same read into buffer, which keeps its size for the next file, so that a
// reader of many files does not allocate and fault in a fresh one for each.
Result<std::string_view> readWholeFileInto(const std::string& path, std::string& buffer);
// The whole file name of the directory open as dir_fd (AT_FDCWD: name is a path),
// read as readWholeFile reads one; path is what errors name. A lister that reads a
// file beside each of many entries looks up one name each time, not the whole path.
// The status of the file read is left in st_out when given.
Result<std::string> readWholeFileAt(int dir_fd, const std::string& name, const std::string& path,
                                    struct stat* st_out = nullptr);
// The same file handed to fn in pieces, in order, until fn returns false; opens
// and fails as readWholeFile does. Nothing of it is kept.
Error readFileChunks(const std::string& path, const std::function<bool(std::string_view)>& fn);
// The directory of path and its parents, 0755 (Go's os.MkdirAll(filepath.Dir(p))).
Error makeParentDir(const std::string& path);
// stat(2) modification time, in UTC.
Result<Time> modTime(const std::string& path);

}  // namespace kestrune::agent::detail
