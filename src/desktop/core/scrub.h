// Cleaning of texts that leave the machine in crash records and diagnostic reports:
// user names in home paths, e-mail addresses, tokens, keys, passwords, secret-named
// variables and long opaque runs are replaced by fixed markers. Each rule replaces
// every match in the whole text, in a fixed order, so a later rule sees what an
// earlier one left ("Authorization: Bearer <token>" ends as "Authorization=[redacted]").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::desktop {

// All ten rules.
std::string ScrubSensitiveText(std::string_view text);
// The first rule only: the user name of a home path becomes "_".
std::string ScrubUserPaths(std::string_view text);

// A plain byte cut to at most limit bytes.
std::string ClipCrashField(std::string_view text, size_t limit);
// A short field: trimmed, user paths scrubbed, cut.
std::string SanitizeCrashField(std::string_view text, size_t limit);
// A free text: all rules, trimmed, cut.
std::string SanitizeCrashText(std::string_view text, size_t limit);

}  // namespace kestrune::desktop
