// move_file: moves or renames one regular file inside the writable roots. It never
// overwrites another file, creates the destination's missing parents, renames
// through a temporary name when the destination is the source itself under another
// name (a case-only rename on a case-insensitive volume), and copies then removes
// when the two paths lie on different devices.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/file.h"
#include "tool/builtin/encoded_text.h"
#include "tool/tool.h"

namespace kestrune::tool::builtin {

inline constexpr std::string_view kMoveFileName = "move_file";

// The rename every move goes through, of a name in one open directory to a name in
// another: renameat(2) as a LinkError by default; tests replace it to provoke a
// cross-device failure.
using RenameFunc = std::function<Error(const fileutil::File& from_dir, const std::string& from,
                                       const fileutil::File& to_dir, const std::string& to)>;
Error platformRename(const fileutil::File& from_dir, const std::string& from, const fileutil::File& to_dir,
                     const std::string& to);

ToolPtr NewMoveFile(WriterTarget target, RenameFunc rename = platformRename);

// Whether err is a failed rename whose cause says the paths are on different devices.
bool isCrossDeviceMove(const Error& err);

}  // namespace kestrune::tool::builtin
