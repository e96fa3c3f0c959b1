// Names a file or directory by what it is on its device (device and inode) rather
// than by its path, so a root or a file can be recognised again after renames and
// compared with an identity stored earlier.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kestrune::fileutil::fileidentity {

// "unix:<dev hex>:<inode hex>" of the file path names, following links.
Result<std::string> Path(const std::string& path);

// The identity of an open file descriptor; a negative fd is "file identity: nil file".
Result<std::string> File(int fd);

// The number of hard links of an open file; a negative fd is "file link count: nil file".
Result<uint64_t> LinkCount(int fd);

}  // namespace kestrune::fileutil::fileidentity
