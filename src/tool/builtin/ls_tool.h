// ls: the entries of one directory (directories with a trailing slash, files with
// their byte size) or, recursively, every entry below it as relative paths, never
// entering tool directories, forbidden roots or more than 50 levels deep, and
// stopping with a note at an entry cap.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool/builtin/path_resolver.h"
#include "tool/tool.h"

namespace kestrune::tool::builtin {

inline constexpr std::string_view kLsName = "ls";

// Entries a recursive listing shows at most before it ends with its truncation note.
inline constexpr size_t kMaxListEntries = 5000;

ToolPtr NewListDir(std::string work_dir, std::shared_ptr<const PathResolver> paths,
                   std::vector<std::string> forbid_roots);

}  // namespace kestrune::tool::builtin
