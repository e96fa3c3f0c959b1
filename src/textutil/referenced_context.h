// The "Referenced context:" section that @-references put in front of a user's words,
// read back to those words. The session's display, the reasoning-language guess and
// the memory compiler all need what the user typed, so they share this one reader.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::textutil {

inline constexpr std::string_view kReferencedContextHeader = "Referenced context:";

// The user's words after a leading referenced-context section: the file, dir,
// resource and image blocks dropped up to the first text that is no such block. Text
// without the header comes back unchanged (untrimmed); a block without its closing
// tag comes back with everything after it, so nothing the user wrote is lost.
std::string StripReferencedContextPrefix(std::string_view text);

}  // namespace kestrune::textutil
