// How a session starts its MCP servers: which configured ones it waits for and which
// start in the background (eager servers that were slow in each of their last
// start-ups move to the background, so they stop holding up new sessions), and the
// call time-out of servers handed over ready-made.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "config/config.h"
#include "plugin/server_launch.h"

namespace kestrune::boot {

struct ServerTiers {
  std::vector<config::PluginEntry> eager;
  std::vector<config::PluginEntry> background;  // demoted ones last
  std::vector<std::string> demoted;             // one info text per demoted server
};

ServerTiers splitServerTiers(const std::vector<config::PluginEntry>& entries);

// Copies in which every launch without a positive call time-out of its own has timeout.
std::vector<plugin::ServerLaunch> applyDefaultMCPCallTimeout(std::vector<plugin::ServerLaunch> launches,
                                                     std::chrono::nanoseconds timeout);

}  // namespace kestrune::boot
