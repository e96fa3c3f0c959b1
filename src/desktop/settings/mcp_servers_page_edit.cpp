// The MCP servers page's edits. Files: the user file (under its configuration lock,
// through the App's settings write path), the workspace's "kestrune.toml" (under its
// own lock, taken only after the user file's is let go) and its ".mcp.json" (locked
// by its editor). Every write holds the settings write lock and passes the appearance
// gate. The tab's records change only under the tab lock, which is never held
// across a file write, a dialog or a connection.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/load.h"
#include "config/lock.h"
#include "config/mcp_command.h"
#include "config/mcp_edit.h"
#include "config/mcp_file.h"
#include "config/plugin_edits.h"
#include "config/plugin_source.h"
#include "config/roots.h"
#include "config/save.h"
#include "control/service_records.h"
#include "control/session_api.h"
#include "desktop/confirm_action.h"
#include "desktop/core/lock_order.h"
#include "desktop/settings/mcp_server_edit.h"
#include "desktop/settings/mcp_servers_page.h"
#include "desktop/settings/mcp_servers_view.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "fileutil/os_error.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "plugin/host.h"

namespace kestrune::desktop {

namespace {

const config::PluginEntry* McpEditFind(const std::vector<config::PluginEntry>& list, std::string_view name) {
  auto it = std::ranges::find_if(list, [&](const config::PluginEntry& e) { return e.name == name; });
  return it == list.end() ? nullptr : &*it;
}

bool McpEditListed(const std::vector<config::PluginEntry>& list, std::string_view name) {
  return McpEditFind(list, name) != nullptr;
}

// The cause of a connection refused because the workspace holding the server is not
// trusted: nothing was started, so nothing failed.
const Error kErrMcpServerHeldBack = Error::New("MCP server held back");

}  // namespace

class McpServersPage::Edits {
 public:
  explicit Edits(McpServersPage& page) : registry_(page.registry_), options_(page.options_) {}

  // The active tab, its controller and whether it shares its workspace's host;
  // "no active session" without a controller, and the idleness check.
  struct Active {
    std::shared_ptr<WorkspaceTab> tab;
    std::shared_ptr<control::SessionAPI> ctrl;
    std::string tab_root;
    bool shared_host = false;
  };
  Result<Active> Guard() {
    Active a = Current();
    if (!a.ctrl) return Fail(i18n::SayError(i18n::text::kNoActiveSession));
    if (ControllerHasActiveRuntimeWork(a.ctrl.get())) return Fail(RebuildControllerActiveWorkError(i18n::text::kBusySubjectMcpServer));
    return a;
  }
  Active Current() {
    Active a;
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    if (registry_.active_id().empty()) return a;
    a.tab = registry_.TabByIDLocked("");
    if (!a.tab) return a;
    a.ctrl = a.tab->ctrl;
    a.tab_root = a.tab->place.workspace_root;
    a.shared_host = !a.tab->shared_host_key.empty();
    return a;
  }

  struct Found {
    config::PluginEntry entry;
    bool found = false;
  };
  // The user file first, then the active workspace's effective configuration (whose
  // load error counts as not found); the first entry of exactly that name.
  Result<Found> ForEdit(std::string_view name) {
    DesktopUserConfig user = TRY(options_.load_user_config());
    if (const auto* e = McpEditFind(user.config.plugins, name)) return Found{*e, true};
    if (auto cfg = config::LoadForRoot(options_.active_workspace_root()))
      if (const auto* e = McpEditFind(cfg->plugins, name)) return Found{*e, true};
    return Found{};
  }

  // Whether the name belongs to the project's ".mcp.json": neither the user file nor
  // the project file lists it, and that file does.
  bool OwnedByProjectMCPJSON(std::string_view root, std::string_view name) {
    if (strings::TrimSpace(name).empty()) return false;
    if (auto user = LoadDesktopConfigSnapshot(config::UserConfigPath()))
      if (McpEditListed(user->config.plugins, name)) return false;
    if (McpEditListed(LoadDesktopConfigSnapshotOrDefault(ProjectConfigPathForRoot(root)).plugins, name))
      return false;
    auto in_json = config::LoadMCPJSONPlugin(ProjectMCPJSONPathForRoot(root), name);
    return in_json && in_json->found;
  }
  std::string OwningFile(std::string_view root, std::string_view name) {
    if (OwnedByProjectMCPJSON(root, name)) return ProjectMCPJSONPathForRoot(root);
    return config::UserConfigPath();
  }

  // The page set or changed the program a server runs: only the person, in the
  // window's own dialog, lets it into a file that every later session starts from.
  Error ConfirmNewProgram(const config::PluginEntry& entry, const std::string& file) {
    NativeConfirmRequest req;
    req.title = std::string(i18n::Say(i18n::text::kMcpStartTitle));
    req.message = i18n::SayF(i18n::text::kMcpStartMessageFmt, entry.name);
    std::string detail = McpServerCommandLineForDisplay(entry);
    if (!entry.env.empty()) {
      detail += "\n\n" + std::string(i18n::Say(i18n::text::kMcpStartEnvironment));
      for (const auto& [k, v] : entry.env) detail += " " + McpServerWordForDisplay(k);
    }
    detail += "\n\n" + i18n::SayF(i18n::text::kMcpStartSavedInFmt, file);
    req.detail = std::move(detail);
    req.confirm_label = std::string(i18n::Say(i18n::text::kMcpStartConfirm));
    req.cancel_label = std::string(i18n::Say(i18n::text::kConfirmCancel));
    req.destructive = true;  // Enter does not confirm
    auto confirmed = ConfirmAction(options_.window(), req);
    if (!confirmed) return confirmed.error();
    if (!*confirmed) return Error::New(std::string(kMcpServerChangeNotConfirmed));
    return {};
  }

  Error Save(const config::PluginEntry& entry) {
    return options_.with_settings_write([&]() -> Error {
      const std::string root = options_.active_workspace_root();
      if (OwnedByProjectMCPJSON(root, entry.name)) {
        TRY(config::UpsertMCPJSONPlugin(ProjectMCPJSONPathForRoot(root), entry));
        return {};
      }
      TRY(options_.edit_user_config([&](config::Config& cfg) -> Result<bool> {
        TRY(config::UpsertPlugin(cfg, entry));
        return true;
      }));
      TRY(RemoveProjectOverride(root, entry.name));
      return {};
    });
  }

  Result<bool> RemoveProjectOverride(std::string_view root, std::string_view name) {
    const std::string path = ProjectConfigPathForRoot(root);
    if (strings::TrimSpace(path).empty() || SameConfigPath(path, config::UserConfigPath())) return false;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      if (ec)
        return Fail(
            i18n::SayError(i18n::text::kMcpProjectConfigFmt, path, fileutil::SystemErrnoError(ec.value())));
      return false;
    }
    bool removed = false;
    LockRankGuard rank(LockRank::kConfigFile);
    TRY(config::WithFileWriteLock(path, [&]() -> Error {
      DesktopConfigSnapshot snap = TRY(LoadDesktopConfigSnapshot(path));
      if (!config::RemovePlugin(snap.config, name)) return {};
      removed = true;
      return config::SaveToLocked(snap.config, path);
    }));
    return removed;
  }

  // From every file; whether any held it. An error stops the sequence. A workspace's
  // ".mcp.json" that cannot be read as servers refuses the removal before any file
  // is changed, so a refused removal leaves the server where it was.
  Result<bool> RemoveEverywhere(std::string_view name) {
    bool any = false;
    TRY(options_.with_settings_write([&]() -> Error {
      const std::string root = options_.active_workspace_root();
      TRY(config::detail::readMCPJSONRaw(ProjectMCPJSONPathForRoot(root)));
      TRY(options_.edit_user_config([&](config::Config& cfg) -> Result<bool> {
        any = config::RemovePlugin(cfg, name);
        return any;
      }));
      any = TRY(RemoveProjectOverride(root, name)) || any;
      any = TRY(config::RemoveMCPJSONPlugin(ProjectMCPJSONPathForRoot(root), name)) || any;
      return {};
    }));
    return any;
  }

  // The tab's own configuration's entry of that name, connected; a server an
  // untrusted workspace holds back says so and is not started.
  control::MCPConnectResult ConnectConfigured(const Active& a, std::string_view name) {
    if (!a.ctrl) return {0, i18n::SayError(i18n::text::kNoActiveSession)};
    auto cfg = config::LoadForRoot(a.tab_root);
    if (!cfg) return {0, cfg.error()};
    if (const auto* e = McpEditFind(cfg->plugins, name)) return a.ctrl->ExtensionsGroup().ConnectMCPServer(*e);
    if (std::string held = McpServerHeldBackWords(*cfg, name); !held.empty())
      return {0, Error::Wrap(std::move(held), {kErrMcpServerHeldBack})};
    return {0, i18n::SayError(i18n::text::kNoConfiguredMcpServerFmt, name)};
  }

  static bool Connected(const control::SessionAPI& ctrl, std::string_view name) {
    auto host = ctrl.ExtensionsGroup().Host();
    if (!host) return false;
    return std::ranges::any_of(host->Servers(), [&](const plugin::ServerStatus& s) { return s.name == name; });
  }
  static void RecordFailure(const control::SessionAPI& ctrl, const Error& err, const config::PluginEntry& entry) {
    auto host = ctrl.ExtensionsGroup().Host();
    if (!host || !err) return;
    const config::PluginEntry e = entry.ExpandedPlugin();
    plugin::ServerLaunch launch;
    launch.name = e.name;
    launch.type = e.type;
    launch.command = e.command;
    launch.args = e.args;
    launch.env = e.env;
    launch.url = e.url;
    launch.headers = e.headers;
    host->RecordFailure(launch, err);
  }
  static void ClearFailure(const control::SessionAPI& ctrl, const std::string& name) {
    if (auto host = ctrl.ExtensionsGroup().Host()) host->ClearFailure(name);
  }
  // The server's current row on the controller's host: running, else failed.
  static std::optional<ServerView> FindView(const control::SessionAPI& ctrl, std::string_view name) {
    auto host = ctrl.ExtensionsGroup().Host();
    if (!host) return std::nullopt;
    for (const plugin::ServerStatus& s : host->Servers())
      if (s.name == name) return ServerViewFromStatus(s);
    for (const plugin::Failure& f : host->Failures())
      if (f.name == name) return ServerViewFromFailure(f);
    return std::nullopt;
  }

  bool DisabledInTab(const Active& a, const std::string& name) {
    if (!a.tab) return false;
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    return a.tab->settings.disabled_mcp_servers.contains(name);
  }
  // Changes the tab's records only while it is still registered.
  void EditTabRecords(const Active& a, const std::function<void(WorkspaceTab&)>& fn) {
    if (!a.tab) return;
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    if (!registry_.RegisteredLocked(*a.tab)) return;
    fn(*a.tab);
  }
  void ForgetDisabled(const Active& a, const std::string& name) {
    EditTabRecords(a, [&](WorkspaceTab& t) { t.settings.disabled_mcp_servers.erase(name); });
  }

  // The trusted-tool edits: change maps the cleaned list to the new one.
  Error UpdateTrusted(std::string_view server, const std::function<std::vector<std::string>(std::vector<std::string>)>& change) {
    Active a = TRY(Guard());
    const std::string name = strings::Trimmed(server);
    if (name.empty()) return i18n::SayError(i18n::text::kMcpServerNameRequired);
    Found f = TRY(ForEdit(name));
    if (!f.found) return i18n::SayError(i18n::text::kNoConfiguredMcpServerFmt, name);
    const std::vector<std::string> before = CleanMcpToolNames(f.entry.trusted_read_only_tools);
    const std::vector<std::string> after = CleanMcpToolNames(change(before));
    if (after == before) return {};
    f.entry.trusted_read_only_tools = after;
    TRY(Save(f.entry));
    const bool disabled = DisabledInTab(a, name);
    if (!Connected(*a.ctrl, name)) return {};
    a.ctrl->ExtensionsGroup().DisconnectMCPServer(name);
    ClearFailure(*a.ctrl, name);
    if (!disabled) {
      auto r = a.ctrl->ExtensionsGroup().ConnectMCPServer(f.entry);
      RecordFailure(*a.ctrl, r.err, f.entry);
    }
    return {};
  }

 private:
  TabRegistry& registry_;
  const Options& options_;
};

Result<int> McpServersPage::AddMCPServer(const McpServerInput& in) {
  Edits edits(*this);
  auto a = TRY(edits.Guard());
  config::PluginEntry entry;
  entry.name = in.name;
  entry.type = NormalizeMCPTransport(in.transport);
  entry.command = in.command;
  entry.args = in.args;
  entry.url = in.url;
  if (in.env) entry.env = *in.env;
  if (in.headers) entry.headers = *in.headers;
  if (in.trusted_read_only_tools) entry.trusted_read_only_tools = CleanMcpToolNames(*in.trusted_read_only_tools);
  entry = config::NormalizePluginCommandLine(std::move(entry)).entry;
  // An entry the save would refuse is refused before the person is asked about it.
  TRY(config::detail::validatePlugin(entry));
  if (McpServerChangeStartsNewProgram(nullptr, entry))
    TRY(edits.ConfirmNewProgram(entry, edits.OwningFile(options_.active_workspace_root(), entry.name)));
  TRY(edits.Save(entry));
  auto connected = a.ctrl->ExtensionsGroup().ConnectMCPServer(entry);
  // The host keeps the English for the model and the log; the page says it in the
  // window's language, with its other forms.
  if (connected.err) return Fail(i18n::SaidForPerson(connected.err));
  return connected.tools;
}

Error McpServersPage::UpdateMCPServer(std::string_view current, const McpServerInput& in) {
  Edits edits(*this);
  auto a = TRY(edits.Guard());
  const std::string wanted = strings::Trimmed(in.name);
  if (!wanted.empty() && wanted != current)
    return i18n::SayError(i18n::text::kMcpRenameNotSupported);
  auto f = TRY(edits.ForEdit(current));
  if (!f.found) return i18n::SayError(i18n::text::kNoConfiguredMcpServerFmt, current);
  const config::PluginEntry before = f.entry;
  config::PluginEntry& entry = f.entry;
  entry.type = NormalizeMCPTransport(in.transport);
  entry.command = strings::Trimmed(in.command);
  entry.args = in.args;
  entry.url = strings::Trimmed(in.url);
  entry.tier.clear();
  if (in.env) entry.env = *in.env;
  if (in.headers) entry.headers = *in.headers;
  if (in.trusted_read_only_tools) entry.trusted_read_only_tools = CleanMcpToolNames(*in.trusted_read_only_tools);
  entry = config::NormalizePluginCommandLine(std::move(entry)).entry;
  if (entry.type == "stdio") {
    entry.url.clear();
  } else {
    entry.command.clear();
    entry.args.clear();
  }
  TRY(config::detail::validatePlugin(entry));
  if (McpServerChangeStartsNewProgram(&before, entry))
    TRY(edits.ConfirmNewProgram(entry, edits.OwningFile(options_.active_workspace_root(), entry.name)));
  TRY(edits.Save(entry));
  const std::string name(current);
  const bool disabled = edits.DisabledInTab(a, name);
  if (Edits::Connected(*a.ctrl, name)) a.ctrl->ExtensionsGroup().DisconnectMCPServer(name);
  if (!disabled) {
    auto r = a.ctrl->ExtensionsGroup().ConnectMCPServer(entry);
    Edits::RecordFailure(*a.ctrl, r.err, entry);
  }
  return {};
}

Error McpServersPage::RemoveMCPServer(std::string_view name) {
  Edits edits(*this);
  auto a = TRY(edits.Guard());
  const bool disconnected = a.ctrl->ExtensionsGroup().DisconnectMCPServer(name);
  const bool removed = TRY(edits.RemoveEverywhere(name));
  if (!disconnected && !removed) return i18n::SayError(i18n::text::kNoMcpServerFmt, name);
  const std::string n(name);
  Edits::ClearFailure(*a.ctrl, n);
  edits.EditTabRecords(a, [&](WorkspaceTab& t) {
    t.settings.disabled_mcp_servers.erase(n);
    std::erase(t.settings.mcp_order, n);
  });
  return {};
}

Error McpServersPage::ReconnectMCPServer(std::string_view name) {
  Edits edits(*this);
  auto a = TRY(edits.Guard());
  const std::string n(name);
  a.ctrl->ExtensionsGroup().DisconnectMCPServer(n);
  Edits::ClearFailure(*a.ctrl, n);
  auto r = edits.ConnectConfigured(a, n);
  // A held-back server stays listed as held back, with why and how to trust it, not
  // as one that failed.
  if (r.err && r.err.Is(kErrMcpServerHeldBack)) return r.err;
  if (r.err && !plugin::IsServerAlreadyConnected(r.err)) {
    config::PluginEntry failed;
    failed.name = n;
    if (auto f = edits.ForEdit(n); f && f->found) failed = f->entry;
    Edits::RecordFailure(*a.ctrl, r.err, failed);
    return i18n::SaidForPerson(r.err);
  }
  edits.ForgetDisabled(a, n);
  return {};
}

Error McpServersPage::ClearMCPServerAuthentication(std::string_view name) {
  Edits edits(*this);
  auto a = TRY(edits.Guard());
  // The active workspace's files, like every other edit here: the process's working
  // directory may be another project with a server of the same name.
  TRY(config::ClearPluginAuthenticationInSourceForRoot(options_.active_workspace_root(), name));
  a.ctrl->ExtensionsGroup().DisconnectMCPServer(name);
  Edits::ClearFailure(*a.ctrl, std::string(name));
  return {};
}

Error McpServersPage::TrustMCPServerTool(std::string_view server, std::string_view tool) {
  const std::string t = strings::Trimmed(tool);
  if (t.empty()) return i18n::SayError(i18n::text::kMcpToolNameRequired);
  return Edits(*this).UpdateTrusted(server, [&](std::vector<std::string> list) {
    list.push_back(t);
    return list;
  });
}

Error McpServersPage::TrustMCPServerTools(std::string_view server, const std::vector<std::string>& tools) {
  if (CleanMcpToolNames(tools).empty()) return i18n::SayError(i18n::text::kMcpToolNamesRequired);
  return Edits(*this).UpdateTrusted(server, [&](std::vector<std::string> list) {
    list.insert(list.end(), tools.begin(), tools.end());
    return list;
  });
}

Error McpServersPage::UntrustMCPServerTool(std::string_view server, std::string_view tool) {
  const std::string t = strings::Trimmed(tool);
  if (t.empty()) return i18n::SayError(i18n::text::kMcpToolNameRequired);
  return Edits(*this).UpdateTrusted(server, [&](std::vector<std::string> list) {
    std::erase(list, t);
    return list;
  });
}

Error McpServersPage::SetMCPServerEnabled(std::string_view name, bool enabled) {
  Edits edits(*this);
  auto a = TRY(edits.Guard());
  const std::string n(name);
  auto f = TRY(edits.ForEdit(n));
  if (enabled) {
    auto r = edits.ConnectConfigured(a, n);
    if (!r.err) edits.ForgetDisabled(a, n);
    return i18n::SaidForPerson(r.err);
  }
  std::optional<ServerView> row = Edits::FindView(*a.ctrl, n);
  if (row) {
    row->status = "disabled";
    row->error.clear();
  } else if (f.found) {
    ServerView v;
    v.name = n;
    v.status = "disabled";
    row = WithPluginConfig(std::move(v), f.entry);
  }
  if (row) {
    const McpServerView rec = McpServerViewRecord(*row);
    edits.EditTabRecords(a, [&](WorkspaceTab& t) {
      t.settings.disabled_mcp_servers.insert_or_assign(n, rec);
      t.settings.mcp_order = MergeServerOrder(t.settings.mcp_order, {*row});
    });
  }
  if (a.shared_host) {
    a.ctrl->ExtensionsGroup().UnregisterMCPServerTools(n);
  } else {
    a.ctrl->ExtensionsGroup().DisconnectMCPServer(n);
  }
  return {};
}

Error McpServersPage::SetMCPServerTier(std::string_view name, std::string_view tier) {
  Edits edits(*this);
  const std::string t = NormalizeMCPTier(tier);
  Edits::Active a = edits.Current();
  if (a.tab && ControllerHasActiveRuntimeWork(a.ctrl.get())) return RebuildControllerActiveWorkError(i18n::text::kBusySubjectMcpServer);
  const std::string n(name);
  auto f = TRY(edits.ForEdit(n));
  if (!f.found) return i18n::SayError(i18n::text::kNoConfiguredMcpServerFmt, n);
  f.entry.tier = t;
  if (f.entry.auto_start == false) f.entry.auto_start = true;
  TRY(edits.Save(f.entry));
  if (a.ctrl && !Edits::Connected(*a.ctrl, n)) {
    auto r = a.ctrl->ExtensionsGroup().ConnectMCPServer(f.entry);
    if (r.err) {
      Edits::RecordFailure(*a.ctrl, r.err, f.entry);
    } else {
      edits.ForgetDisabled(a, n);
    }
  }
  return {};
}

}  // namespace kestrune::desktop
