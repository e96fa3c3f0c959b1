// Edits of a child's environment as "K=V" entries, and of ":" search-path lists:
// what every child that gets the login shell's search path is built with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::loginpath {

// The value of the last entry whose key is exactly key.
std::optional<std::string> envValue(const std::vector<std::string>& env, std::string_view key);

// env with the first entry of key replaced by key=value and later ones dropped, or
// with key=value appended when there is none.
std::vector<std::string> setEnvValue(const std::vector<std::string>& env, std::string_view key,
                                     std::string_view value);

// The elements of first, then of second, split at ":", trimmed, without empty ones
// and without repeats (the first occurrence stays), joined with ":".
std::string mergePathLists(std::string_view first, std::string_view second);

}  // namespace kestrune::loginpath
