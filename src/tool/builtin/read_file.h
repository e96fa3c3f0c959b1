// read_file: one text file, or a window of its lines, each prefixed with its line
// number and "→" (the prefix the editors recognise in lines copied from it). Large
// files are paged by line offset and limit and streamed; UTF-8 (with or without a
// mark), UTF-16 and GB18030 become text; binary files are refused; files below a
// forbidden read root answer as missing ones do.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tool/builtin/path_resolver.h"
#include "tool/tool.h"

namespace kestrune::tool::builtin {

inline constexpr std::string_view kReadFileName = "read_file";

// A read_file bound to work_dir, reaching external folders through paths (may be
// null) and treating files below forbid_roots (real paths) as missing.
ToolPtr NewReadFile(std::string work_dir, std::shared_ptr<const PathResolver> paths,
                    std::vector<std::string> forbid_roots);

}  // namespace kestrune::tool::builtin
