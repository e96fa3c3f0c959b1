// A readable excerpt of a search hit: the text with its white space compacted, cut
// to a window of characters around the first place the query matches, with "..."
// where text was cut off.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::retrieval {

// Every run of white space replaced by one blank, none at either end.
std::string CompactWhitespace(std::string_view text);

// At most max_chars characters (plus the ellipses) of the compacted text, placed
// around the first match of the whole raw query, else of the first query term that
// occurs (single non-CJK characters are never used), else from the start. A text
// that fits, or max_chars <= 0, comes back compacted and whole.
std::string MakeSnippet(std::string_view text, std::string_view raw_query, std::span<const std::string> terms,
                        int64_t max_chars);

namespace detail {
// max_chars characters with the one at byte offset about half a window from the left
// edge, unless the text ends first; the offset is clamped and moved back to the start
// of its character.
std::string snippetAround(std::string_view text, int64_t offset, int64_t max_chars);
}  // namespace detail

}  // namespace kestrune::retrieval
