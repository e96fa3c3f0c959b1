// The tools through which the model changes text files: write_file writes a whole
// file, edit_file replaces one piece of it, multi_edit applies an ordered list of
// replacements in memory and writes only when all of them succeed. Each keeps the
// file's encoding and line endings, refuses files it cannot decode, and previews
// the exact change it would make (with the same confinement as the write).
#pragma once

#include <string_view>

#include "tool/builtin/encoded_text.h"
#include "tool/tool.h"

namespace kestrune::tool::builtin {

inline constexpr std::string_view kWriteFileName = "write_file";
inline constexpr std::string_view kEditFileName = "edit_file";
inline constexpr std::string_view kMultiEditName = "multi_edit";

ToolPtr NewWriteFile(WriterTarget target);
ToolPtr NewEditFile(WriterTarget target);
ToolPtr NewMultiEdit(WriterTarget target);

}  // namespace kestrune::tool::builtin
