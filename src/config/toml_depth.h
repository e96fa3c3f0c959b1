// A bound on how deeply a TOML text nests its keys, checked before the text reaches
// the TOML parser: the parser recurses once per level of a table header or dotted
// key, so a small file of many thousand levels would run it out of stack. Settings
// never come near the bound.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kestrune::config::detail {

// Levels a key may sit below the top: header segments, dotted-key segments, inline
// tables and arrays all count.
inline constexpr int kMaxTOMLKeyDepth = 64;

// Fails with "toml: line N: keys nested more than 64 levels deep" at the first line
// that goes deeper. Text that is not TOML passes unless it goes deeper; the parser
// reports what else is wrong with it.
Error checkTOMLKeyDepth(std::string_view text);

}  // namespace kestrune::config::detail
