// Paths of the projects and stored sessions chats are pointed at, in the one form
// that the gateway compares and stores them in.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::bot {

// Trimmed, made absolute against the working directory (as given when that cannot
// be read) and cleaned; "" for a blank path.
std::string CanonicalBotPath(std::string_view path);

}  // namespace kestrune::bot
