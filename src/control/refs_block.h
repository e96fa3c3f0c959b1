// The "Referenced context:" section in front of a user's words: one tagged block per
// reference, written so that nothing in a body or an attribute can end its block
// early, and read back to the user's own words for display.
#pragma once

#include <string>
#include <string_view>

#include "textutil/referenced_context.h"

namespace kestrune::control {

using textutil::kReferencedContextHeader;
// The user's words after a leading referenced-context section; text without one comes
// back unchanged. Blocks written before bodies were escaped read the same way.
using textutil::StripReferencedContextPrefix;

namespace detail {
// Appends `<tag attr="value">\nbody\n</tag>`, after a blank line when out holds a block
// already. Closing tags in body get a backslash after "<"; quotes in value are &quot;.
void appendRefBlock(std::string& out, std::string_view tag, std::string_view attr, std::string_view value,
                    std::string_view body);
}  // namespace detail

}  // namespace kestrune::control
