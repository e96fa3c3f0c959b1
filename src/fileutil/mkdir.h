// Go's os.MkdirAll: the directory and any missing parents, each made with perm
// (before umask); an existing directory is used as it is.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace kestrune::fileutil {

Error MkdirAllPath(const std::string& path, mode_t perm);

}  // namespace kestrune::fileutil
