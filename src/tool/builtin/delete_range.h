// delete_range: deletes a block of lines named by the exact text of its first and
// last line (each unique in the file), keeping the file's encoding and line
// endings. In source files of brace languages it refuses a deletion that would cut
// a code block in half. Answers with the unified diff of what it did.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tool/builtin/encoded_text.h"
#include "tool/tool.h"

namespace kestrune::tool::builtin {

inline constexpr std::string_view kDeleteRangeName = "delete_range";

ToolPtr NewDeleteRange(WriterTarget target);

// Exposed for their tests: whether the path's extension is one of a brace
// language, and the check that deleting lines first..last (0-based, inclusive)
// leaves every brace pair whole.
bool shouldValidateBraceCompleteDeletion(std::string_view path);
Error validateBraceCompleteDeletion(const std::vector<std::string>& lines, int first, int last,
                                    std::string_view path);

}  // namespace kestrune::tool::builtin
