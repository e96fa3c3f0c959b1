// Path rules shared by the probes and the section they format: the home directory
// written as "~", deny roots made comparable, and containment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::environment::detail {

// A leading "~/" joined to the home directory; "~" alone and other paths unchanged.
std::string expandHome(std::string_view path);
// The cleaned path with the home directory shown as "~"; "" for "".
std::string redactHome(std::string_view path);
// Trimmed, blank entries dropped, "~/" expanded, absolute and clean, sorted, unique.
std::vector<std::string> normalizedDenyRoots(const std::vector<std::string>& roots);
// The roots and, where links lead elsewhere, their real paths as well, so that a
// workspace reached through a link is recognised either way.
std::vector<std::string> withRealRoots(const std::vector<std::string>& roots);
// Whether path is root or lies below it (both cleaned).
bool pathWithin(std::string_view path, std::string_view root);
// Trimmed and cut at the first line feed, without a trailing carriage return.
std::string firstLine(std::string_view text);
// The absolute form of path, or only its cleaned form when that fails.
std::string absOrClean(std::string_view path);

}  // namespace kestrune::environment::detail
