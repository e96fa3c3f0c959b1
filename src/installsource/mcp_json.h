// MCP server entries as the installer plans them: the entries of an MCP JSON file
// (".mcp.json", local or downloaded) checked as a whole, the risk of installing one,
// and the literal secrets that must not reach a settings file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/provider_entry.h"
#include "installsource/records.h"

namespace kestrune::installsource {

// The entries of a file in name order with the notes for the plan's warnings; on
// failure err is set, no entries are given and the warnings so far are kept.
struct MCPFile {
  std::vector<config::PluginEntry> entries;
  std::vector<std::string> warnings;
  Error err;
};

// A read failure is the system's error as it is.
MCPFile readMCPJSON(const std::string& path);
// One bad server rejects the whole file.
MCPFile parseMCPJSON(std::string_view bytes);
Error validateMCPEntry(const config::PluginEntry& entry);

// "high" for an eager server or one that sends credentials, else "medium"; reasons
// are completed after the ones given.
Risk mcpActionRisk(std::vector<std::string> reasons, const config::PluginEntry& entry);

// Replaces every literal secret of entry (a credential-like header, an env value
// whose name says it is a secret) by a ${NAME} reference to a credential named after
// the server and the key, and gives the values by those names.
StringMap moveSecretsToCredentials(config::PluginEntry& entry);

}  // namespace kestrune::installsource
