// What two texts share at their ends, found by comparing bytes in blocks, and line
// counts by memchr: the diff of a small change to a large file spends its time on
// the few lines that differ, not on splitting and hashing the rest.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune::diff::detail {

// The length of the longest common prefix of a and b.
size_t commonPrefix(std::string_view a, std::string_view b);
// The length of the longest common suffix of a and b, at most limit.
size_t commonSuffix(std::string_view a, std::string_view b, size_t limit);
// The number of newline bytes in text.
size_t countNewlines(std::string_view text);

}  // namespace kestrune::diff::detail
