// The model-facing names of an MCP server's tools and prompts: "mcp__", the
// normalised server name, "__", the normalised item name. A name that had to be
// changed gets a short digest of the original, so "git hub" and "git_hub" never
// collide.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::plugin {

// Runs of characters outside [A-Za-z0-9_-] become "_", leading and trailing "_" go,
// an empty result is "unnamed"; a changed name gets "_" and shortNameHash(s).
std::string normalizeName(std::string_view s);

// The first six hexadecimal digits of the 32-bit FNV-1a digest of s.
std::string shortNameHash(std::string_view s);

// "mcp__" + normalizeName(server) + "__": all tools of one server begin with it.
std::string ToolPrefix(std::string_view server);

std::string toolName(std::string_view server, std::string_view tool);

}  // namespace kestrune::plugin
