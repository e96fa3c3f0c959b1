// Which messages of a transcript can hold one of the query's terms at all, judged
// from the bytes each was read from before anything is counted: a message whose
// bytes are ASCII without a "\u" escape decodes to text whose tokens all stand in
// those bytes as they are, so when no term occurs there (ASCII case ignored) none
// of its documents can match and only their lengths are needed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::history::detail {

// One flag a span (spans lie in data, in order): false only where the span surely
// holds no term. Every flag is true when a term is beyond ASCII.
std::vector<bool> spansThatMayMatch(std::string_view data, std::span<const std::string_view> spans,
                                    std::span<const std::string> terms);

}  // namespace kestrune::history::detail
