// Cutting text to a width in bytes without splitting a UTF-8 sequence, for the places
// where a size limit is counted in bytes (stored previews, one-line subjects) rather
// than in what the reader sees as characters.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrune::textutil {

// The longest prefix of at most width bytes that does not end inside a UTF-8
// sequence: the cut moves back over continuation bytes. A width of 0 or less gives "".
std::string_view ClipStringBytes(std::string_view text, int64_t width);

}  // namespace kestrune::textutil
