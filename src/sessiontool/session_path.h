// Where read_session may read: the session named by the model's argument, resolved
// and confined to the session directory. A bare file name is taken in the directory;
// anything else is a path (absolute, or relative to the process's directory) that
// must lie in the directory lexically and, once its links are resolved, really.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::sessiontool {

struct SessionPath {
  std::string path;  // cleaned as named: for the session's name and its markers
  std::string real;  // links resolved, to read from; path when it does not exist
};

// The errors carry no prefix: "path \"../x\" is outside the session directory".
Result<SessionPath> resolveSessionPath(std::string_view session_dir, std::string_view arg);

}  // namespace kestrune::sessiontool
