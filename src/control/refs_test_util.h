// Helpers of the reference tests: a controller over a workspace (or none), and an
// MCP side that serves fixed resources.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/controller.h"
#include "control/controller_options.h"
#include "control/refs_types.h"

namespace kestrune::control::testing {

inline std::shared_ptr<Controller> RefController(std::string root) {
  ControllerOptions opts;
  opts.WorkspaceRoot = std::move(root);
  auto built = New(std::move(opts));
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().Text());
  return built ? *built : nullptr;
}

class FakeMCP : public MCPResourceReader {
 public:
  std::vector<std::string> servers;
  std::map<std::string, std::string> resources;  // "server|uri" -> text
  std::vector<std::string> ConnectedServers() const override { return servers; }
  Result<std::string> ReadResource(const Context&, std::string_view server, std::string_view uri) override {
    auto it = resources.find(std::string(server) + "|" + std::string(uri));
    if (it == resources.end()) return Fail(Error::New("resource not found"));
    return it->second;
  }
};

}  // namespace kestrune::control::testing
