/*
 * Loads a workspace's configuration, refusing a blank root before config::LoadForRoot is reached,
 * and explains from a loaded config's held_back list why an MCP server is absent.
 */
#include "control/workspace_config.h"

#include "base/format.h"
#include "base/strings.h"
#include "config/load.h"
#include "config/trust.h"

namespace kestrune::control {

Result<config::Config> LoadWorkspaceConfig(std::string_view root) {
  if (strings::TrimSpace(root).empty()) return Fail(Error::New("this session has no workspace"));
  return config::LoadForRoot(root);
}

Error HeldBackMCPServer(const config::Config& cfg, std::string_view name) {
  // For the name "docs" the key is "plugins.docs"; only an exact match counts, and the first one
  // gives the error.
  const std::string key = "plugins." + std::string(name);
  for (const config::HeldBackValue& v : cfg.held_back) {
    if (v.key != key) continue;
    return Errorf(
        "MCP server %q of %s %s, and workspace %s is not trusted; to use it, trust the workspace: %s", name,
        v.file, v.reason, cfg.workspace_root, config::kHowToTrustWorkspace);
  }
  return {};
}

}  // namespace kestrune::control
