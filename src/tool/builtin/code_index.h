// code_index: a read-only symbol index computed on every call, listing the
// declarations of one file or a directory tree ("outline") or finding them by name
// ("search"). Go files are read by the declaration scanner, fifteen other
// extensions by fixed line patterns. Hits are candidates, to be verified.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tool/tool.h"

namespace kestrune::tool::builtin {

inline constexpr std::string_view kCodeIndexName = "code_index";

// A code_index taking relative paths against work_dir and showing results
// relative to it, reading nothing below forbid_roots (real paths).
ToolPtr NewCodeIndex(std::string work_dir, std::vector<std::string> forbid_roots);

}  // namespace kestrune::tool::builtin
