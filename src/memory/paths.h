// Path helpers of the memory files: absolute forms for comparing directories, and the
// checked join that keeps a memory's file inside its directory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::memory::detail {

inline constexpr std::string_view kIndexName = "MEMORY.md";
inline constexpr std::string_view kArchiveDir = ".archive";
inline constexpr std::string_view kNoStoreText = "memory store unavailable (no user config dir)";

// The absolute form of path, or its cleaned form when that cannot be found.
std::string absOf(std::string_view path);
// Whether two paths name the same directory by their absolute forms.
bool sameDir(std::string_view a, std::string_view b);
// Whether target lies at or below base (both absolute and clean).
bool within(std::string_view base, std::string_view target);

// dir joined with a local file name, refused when the name would leave dir.
Result<std::string> safeJoin(std::string_view dir, std::string_view name);

}  // namespace kestrune::memory::detail
