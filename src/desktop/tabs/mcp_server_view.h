// How a tab remembers an MCP server it has switched off: enough to show it in the
// tab's server list and to connect it again, without any secret values (only the
// names of the environment variables and headers it needs).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kestrune::desktop {

struct McpServerView {
  std::string name;
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  std::string url;
  std::vector<std::string> env_keys;
  std::vector<std::string> header_keys;
  bool operator==(const McpServerView&) const = default;
};

// A deep copy, so that a new tab never shares the key lists of the tab it came from.
inline std::map<std::string, McpServerView> CloneServerViewMap(
    const std::map<std::string, McpServerView>& in) {
  std::map<std::string, McpServerView> out;
  for (const auto& [name, view] : in) out.emplace(name, view);
  return out;
}

}  // namespace kestrune::desktop
