// Cutting text at user-perceived characters (extended grapheme clusters): a text is
// never cut inside an emoji sequence, a flag, a letter with its combining marks or a
// CR LF pair.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::textutil {

// The longest prefix of whole clusters within budget bytes, but never less than the
// first cluster; a budget of 0 or less gives "".
std::string FitGraphemeBytes(std::string_view text, int budget);

// text cut to at most limit clusters (a limit below 1 counts as 1), suffix included
// when there is room for it.
std::string ClipGraphemes(std::string_view text, int limit, std::string_view suffix);

// The first limit clusters followed by suffix, when text has more than limit
// clusters; otherwise text unchanged. A negative limit counts as 0.
std::string TruncateGraphemes(std::string_view text, int limit, std::string_view suffix);

namespace detail {
// The first count clusters (none for count <= 0).
std::vector<std::string_view> collectGraphemes(std::string_view text, int count);
int countGraphemes(std::string_view text);
}  // namespace detail

}  // namespace kestrune::textutil
