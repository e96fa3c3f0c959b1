// Reading instruction documents and their imports: only regular files whose real path
// lies inside a given directory, so a link cannot pull an outside file into the
// prompt or send a write to it.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::memory::detail {

// The failure of realPathWithin for a path whose real location is outside the scope.
inline const Error kErrOutsideScope = Error::New("leads outside its scope");

// The real path of path when it lies at or below the real path of scope_root.
Result<std::string> realPathWithin(std::string_view path, std::string_view scope_root);

struct DocFile {
  std::string text;
  struct stat status {};
};

// The regular file at a resolved path, read whole.
Result<DocFile> readRegularFile(const std::string& real_path);

}  // namespace kestrune::memory::detail
