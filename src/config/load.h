// Loading the settings a workspace runs with. LoadForRoot layers the built-in
// defaults, the user file, the workspace's "kestrune.toml" (except the user-only
// keys), the plugins and providers of both files by their merge rules, the
// workspace's ".mcp.json" servers and the installed plugin packages where names are
// free, then runs the legacy migrations and resolves the provider keys. Every call
// reads the files anew; nothing is cached, and any number of loads may run at once.
// In a workspace that is not trusted (config/trust.h) the values of its own files
// that could start programs, widen permissions or the sandbox, read outside it or
// send a stored key elsewhere are held back and listed in Config::held_back.
//
//   Config cfg = TRY(LoadForRoot(root));
//
// The edit loads read one file over the defaults, for writing it back by scope.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kestrune::config {

// root "" or "." is the working directory. Fails when the roots cannot be resolved,
// or a TOML file ("config <path>: ...") or the MCP file ("mcp config <path>: ...")
// cannot be read or decoded.
Result<Config> LoadForRoot(std::string_view root);

// The file over the defaults, normalised; the normalised defaults (and a logged
// warning) when it cannot be loaded. Loads the credentials that belong with the file
// first; the variant without touches no ".env" file.
Config LoadForEdit(const std::string& path);
Config LoadForEditWithoutCredentials(const std::string& path);

// The bytes decoded over the defaults and normalised, or the decoder's error.
Result<Config> DecodeForEditStrictWithoutCredentials(std::string_view bytes);

namespace detail {

Result<Config> loadForEditStrict(const std::string& path, bool load_credentials);
void normalizeConfigForEdit(Config& cfg);
// Loads the credentials store for the workspace the file belongs to.
void loadDotEnvForEditPath(std::string_view path);
// "on" for an agent.auto_plan of "on" or "ask" after the defaults and the user file
// alone, else "off".
std::string userAutoPlanMode();

}  // namespace detail
}  // namespace kestrune::config
