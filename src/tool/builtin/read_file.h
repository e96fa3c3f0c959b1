// read_file: one text file, or a window of its lines, each prefixed with its line
// number and "→" (the prefix the editors recognise in lines copied from it). Large
// files are paged by line offset and limit and streamed; UTF-8 (with or without a
// mark), UTF-16 and GB18030 become text; binary files are refused; files below a
// forbidden read root answer as missing ones do.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool/builtin/path_resolver.h"
#include "tool/tool.h"

namespace kestrune::tool::builtin {

inline constexpr std::string_view kReadFileName = "read_file";

// Whether the permission rules refuse reading the file the kernel reports an open
// handle at (an absolute path with every link resolved).
using ReadRefusal = std::function<bool(std::string_view real_path)>;

// A read_file bound to work_dir, reaching external folders through paths (may be
// null) and treating files below forbid_roots (real paths) as missing. When refused
// is given, the file is opened first and judged by the path of that open handle,
// then read through it, so what is read is what was judged however the path was
// spelled (/proc/self/root/..., a link) and whatever a link swapped in says.
ToolPtr NewReadFile(std::string work_dir, std::shared_ptr<const PathResolver> paths,
                    std::vector<std::string> forbid_roots, ReadRefusal refused = {});

// The message of a read the rules refuse.
inline constexpr std::string_view kReadRefusedText =
    "denied by permission policy — the file this path opens is on the deny list. Do not retry it; choose "
    "another approach or stop and explain.";

}  // namespace kestrune::tool::builtin
