// What a user approves of a plugin package beyond its counts: each command its hooks
// and MCP servers would run, and one digest of its manifest with those definitions,
// so that the package installed is the package reviewed. Paths inside the package
// are written relative to it ("<package>/hooks/start"), so a package reads the same
// wherever it was unpacked.
#pragma once

#include <string>
#include <vector>

#include "pluginpkg/package.h"

namespace kestrune::installsource {

// One reason per hook command, then one per MCP server, in the manifest's order of
// events and names.
std::vector<std::string> pluginCommandReasons(const pluginpkg::Package& pkg);

// The SHA-256 (hex) of the manifest kind and every manifest field, hooks and MCP
// servers in full.
std::string pluginManifestDigest(const pluginpkg::Package& pkg);

}  // namespace kestrune::installsource
