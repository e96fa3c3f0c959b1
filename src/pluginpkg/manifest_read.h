// The steps of reading a manifest that the native and the alternative forms share,
// and the Claude compatibility that both apply.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "pluginpkg/package.h"

namespace kestrune::pluginpkg::detail {

// Name, version, description, homepage, repository (trimmed) and the skill paths.
Error decodeCommonFields(const Json& doc, Manifest* out);

// Hooks of a native manifest as written, trimmed and with empty hooks dropped.
Error decodeHooks(const Json& doc, Manifest* out);
Error decodeMCPServers(const Json& doc, Manifest* out);

Error validateManifest(const std::string& root, const Manifest& m);

// Adds the root "CLAUDE.md" hook and the ".claude/settings.json" hooks; the warnings
// of that file come back.
std::vector<Error> applyClaudeCompatibility(const std::string& root, Manifest* m);

}  // namespace kestrune::pluginpkg::detail
