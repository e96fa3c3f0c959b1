// The atomic replacement of one file in a directory that is already open: the
// caller has checked the directory and holds its handle, and the write never
// resolves a path again, so the file replaced is the one in that directory even if
// the names leading to it change meanwhile.
//
//   File dir = ...;  // opened without following links
//   struct stat old = ...;  // fstatat(dir, "a.txt") of the file being replaced
//   TRY(AtomicWriteFileAt(dir, "a.txt", bytes, &old));
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/file.h"

namespace kestrune::fileutil {

// Writes data to a temporary file beside base in dir, syncs it, renames it over base
// and syncs dir, so readers and a crash see the old file or the new one, never a
// mix. With like (the status of the file being replaced) the new file gets its
// permission bits and, where allowed, its owner; without, create_mode less the
// umask. On failure the temporary file is removed and base is unchanged.
Error AtomicWriteFileAt(const File& dir, const std::string& base, std::string_view data,
                        const struct stat* like, mode_t create_mode = 0644);

}  // namespace kestrune::fileutil
