// Installed plugin packages as plain text for the user: a list with a one-line
// summary per package and the description of one package with its skills, hooks and
// MCP servers, said in the interface's language of the call with names, paths and the
// codes a manifest writes as they are. Packages are parsed afresh; neither text ends
// with a line feed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::pluginpkg {

// Fails only when the state file cannot be read; a package that does not parse is
// listed as invalid.
Result<std::string> InstalledListText(std::string_view home);
// An unknown name gives the not-installed text without error; a package that does
// not parse fails with the parse error.
Result<std::string> InstalledShowText(std::string_view home, std::string_view name);

namespace detail {
// The text on one line: runs of white space become single blanks, the ends trimmed.
std::string oneLine(std::string_view text);
}  // namespace detail

}  // namespace kestrune::pluginpkg
