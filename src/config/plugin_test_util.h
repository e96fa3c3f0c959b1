// For the plugin tests: an MCP server entry from its main fields.
#pragma once

#include <string>

#include "config/provider_entry.h"

namespace kestrune::config::testing {

inline PluginEntry Server(std::string name, std::string type, std::string command, std::string url,
                          StringMap headers = {}, StringMap env = {}) {
  PluginEntry p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.command = std::move(command);
  p.url = std::move(url);
  p.headers = std::move(headers);
  p.env = std::move(env);
  return p;
}

}  // namespace kestrune::config::testing
