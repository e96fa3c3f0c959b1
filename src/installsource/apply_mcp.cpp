// Installing an MCP server into a settings file with a live connection, and removing
// one. The file is loaded, changed and saved under one hold of its write lock, so an
// edit made meanwhile by another tab or process is kept, and a file that does not
// parse is refused rather than replaced. A replace that fails puts the running
// session back as it was: the new server stopped, the old one started again.
#include <algorithm>
#include <optional>

#include "base/format.h"
#include "config/credentials.h"
#include "config/lock.h"
#include "config/plugin_edits.h"
#include "config/save.h"
#include "installsource/errors.h"
#include "installsource/install_tool.h"
#include "installsource/mcp_json.h"

namespace kestrune::installsource::detail {
namespace {

std::optional<config::PluginEntry> findPlugin(const config::Config& cfg, const std::string& name) {
  auto it = std::find_if(cfg.plugins.begin(), cfg.plugins.end(),
                         [&](const config::PluginEntry& e) { return e.name == name; });
  if (it == cfg.plugins.end()) return std::nullopt;
  return *it;
}

}  // namespace

// The credentials an install stored, as they were before, to put back when the
// install does not complete. Not file-local: MCPInstall, declared in the tool's
// header, holds one.
class StoredSecrets {
 public:
  Error Store(const StringMap& secrets) {
    for (const auto& [name, value] : secrets) {
      before_.push_back(config::SnapshotCredential(name));
      if (auto stored = config::SetCredential(name, value); !stored) {
        Error err = stored.error();
        return Join({err, Restore()});
      }
    }
    return {};
  }
  Error Restore() {
    std::vector<Error> errs;
    for (auto it = before_.rbegin(); it != before_.rend(); ++it) errs.push_back(it->Restore());
    before_.clear();
    return Join(errs);
  }

 private:
  std::vector<config::CredentialSnapshot> before_;
};

// What one MCP install changed in the running session, for its rollback.
struct installSourceTool::MCPInstall {
  std::optional<config::PluginEntry> prior;
  bool was_disconnected = false;
  StoredSecrets secrets;
};

Error installSourceTool::restorePriorMCP(const MCPInstall& st) const {
  if (!st.was_disconnected || !connect_mcp_ || !st.prior || st.prior->name.empty()) return {};
  auto again = connect_mcp_(*st.prior);
  return again ? Error() : again.error();
}

Error installSourceTool::rollbackMCPReplace(Action& a, MCPInstall& st) const {
  if (a.disconnect) {
    a.disconnect();
    a.disconnect = nullptr;
  }
  a.tool_count = 0;
  Error secrets = st.secrets.Restore();
  return Join({restorePriorMCP(st), secrets});
}

Error installSourceTool::applyInstallMCP(const Context& ctx, Action& a, const Request& req) const {
  if (!a.entry || a.entry->name.empty()) return newErr(kErrInvalidManifest, "MCP action has no server entry");
  const std::string name = a.entry->name;
  return config::WithFileWriteLock(a.config_path, [&]() -> Error {
    config::Config cfg = TRY(config::LoadFileForEdit(a.config_path));
    MCPInstall st;
    st.prior = findPlugin(cfg, name);
    if (!req.replace && st.prior) {
      return newErr(kErrTargetExists,
                    Sprintf("MCP server %q already exists in %s; retry with replace=true to update it", name,
                            a.config_path));
    }
    // Checked whole before anything is started: a bad name or command runs nothing.
    TRY(validateMCPEntry(*a.entry));
    TRY(config::UpsertPlugin(cfg, *a.entry));
    const config::PluginEntry entry = *findPlugin(cfg, name);
    TRY(ctx.Err());
    // The entry refers to its secrets by name; they must resolve before it starts.
    TRY(st.secrets.Store(a.secrets));
    if (req.replace && st.prior && on_disconnect_) st.was_disconnected = on_disconnect_(name);
    if (connect_mcp_) {
      auto connected = connect_mcp_(entry);
      if (!connected) {
        const Error err = connected.error();
        Error secrets = st.secrets.Restore();
        if (Error restore = Join({restorePriorMCP(st), secrets})) {
          return Errorf("%w; reconnect previous server failed: %v", err, restore);
        }
        return err;
      }
      a.tool_count = connected->tool_count;
      a.disconnect = connected->disconnect;
    }
    if (Error err = config::SaveToLocked(cfg, a.config_path)) {
      if (Error rollback = rollbackMCPReplace(a, st)) return Errorf("%w; rollback failed: %v", err, rollback);
      return err;
    }
    return {};
  });
}

Error installSourceTool::applyRemoveMCP(Action& a) const {
  bool removed = false;
  TRY(config::EditSettingsFileIfChanged(a.config_path, [&](config::Config& cfg) -> Result<bool> {
    removed = config::RemovePlugin(cfg, a.name);
    return removed;
  }));
  if (removed && on_disconnect_) (void)on_disconnect_(a.name);
  return {};
}

}  // namespace kestrune::installsource::detail
