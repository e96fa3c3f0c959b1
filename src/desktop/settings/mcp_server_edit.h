// What the MCP settings page sends to add or change a server, and the plain rules of
// those edits (the page's part is mcp_servers_page_edit.cpp). A change lands in the one
// file that owns the server; a server whose program the page sets or changes is
// saved and started only once the person confirms the exact command line in the
// window's own dialog, so that script a hostile text got into the page cannot put a
// program on the machine that every later session starts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/provider_entry.h"

namespace kestrune::desktop {

struct McpServerInput {
  std::string name;
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  std::string url;
  // Absent: keep what the entry has (an update); present and empty: clear it.
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::vector<std::string>> trusted_read_only_tools;
};
// Absent keys stay unset; a key of another type fails naming the key.
Error FromJson(const Json& j, McpServerInput* out);

inline constexpr std::string_view kMcpServerChangeNotConfirmed = "MCP server change was not confirmed";

// ".mcp.json" for a blank root or ".", else that name inside root.
std::string ProjectMCPJSONPathForRoot(std::string_view root);

// The program line as the dialog shows it: each word quoted when it holds anything
// but plain characters, so that what is shown reads back as the same words.
std::string McpServerCommandLineForDisplay(const config::PluginEntry& entry);
std::string McpServerWordForDisplay(std::string_view word);

// Whether the change from before to after starts a program the person has not
// confirmed yet: a local server whose command, arguments or environment (which also
// decide what runs, through the loader's variables) are new.
bool McpServerChangeStartsNewProgram(const config::PluginEntry* before, const config::PluginEntry& after);

}  // namespace kestrune::desktop
