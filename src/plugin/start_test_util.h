// Starts of MCP servers for tests that run beside many others: the limits of a start
// and of the second connection that gathers prompts and resources have tests of their
// own, so everywhere else a loaded machine gets a minute for each.
#pragma once

#include <chrono>
#include <utility>
#include <vector>

#include "base/context.h"
#include "plugin/client.h"
#include "plugin/host.h"
#include "plugin/server_launch.h"

namespace kestrune::plugin::testing {

inline ClientOptions Roomy() {
  ClientOptions options;
  options.auxiliary_timeout = std::chrono::seconds(60);
  return options;
}

// Starts as the host's own start does, failures recorded and eight at a time.
inline StartResult StartRoomy(const std::vector<ServerLaunch>& launches, ClientOptions options = Roomy()) {
  return Host::Start(Context::Background(), launches,
                     StartPolicy{.per_plugin_timeout = std::chrono::seconds(60), .concurrency = 8},
                     std::move(options));
}

}  // namespace kestrune::plugin::testing
