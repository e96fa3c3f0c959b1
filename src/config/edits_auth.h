// The check that keeps a literal secret out of the files a workspace shares with
// others ("kestrune.toml", ".mcp.json"). Stripping authentication material from an
// MCP server's settings is mcpdiag::ClearAuthConfig.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kestrune::config {

namespace detail {

// Whether value names its secret only through ${NAME} references (an optional
// "Bearer ", "Basic " or "Token " in front), so the text itself holds none.
bool isReferenceOnly(std::string_view value);

// The secrets a settings record would write into a project file that are not already
// in it (before is what the file holds now), judged by config/secret_shapes.h: proxy
// password and proxy URL user information; headers and environment entries of
// plugins, providers and language servers; plugin and provider addresses; program
// arguments and commands of plugins, language servers and the status line; a
// provider's extra body; the Feishu verification token. Values named through
// ${NAME} references pass. The error names the setting, never the value.
Error checkProjectSecrets(const Config& cfg, const Config& before, std::string_view path);
// The same for one MCP server (headers, env, url, command, args) against what the
// file held.
Error checkPluginSecrets(const PluginEntry& p, const PluginEntry* before, std::string_view path);

}  // namespace detail
}  // namespace kestrune::config
