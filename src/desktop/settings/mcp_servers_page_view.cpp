// The MCP servers page's list of the active tab's servers. The tab's records are
// copied under the tab lock, the configuration and the host are read without it, and
// the tidied records are written back under it at the end: no lock is held across a
// load or a host query, and a tab closed meanwhile keeps nothing.
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/strings.h"
#include "config/load.h"
#include "config/trust.h"
#include "control/session_api.h"
#include "control/workspace_config.h"
#include "desktop/core/lock_order.h"
#include "desktop/settings/mcp_servers_page.h"
#include "desktop/settings/mcp_servers_view.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "i18n/shown.h"
#include "plugin/host.h"

namespace kestrune::desktop {

namespace {

// Why a workspace's server was held back, in the interface's language; a reason
// this page does not know stays as it came.
constexpr std::array kMcpHeldBackReasons{&i18n::text::kHeldBackStartsProgram, &i18n::text::kHeldBackSendsData,
                                         &i18n::text::kHeldBackReplacesPlugin};
static_assert(i18n::text::kHeldBackStartsProgram.en == config::kReasonStartsProgram);
static_assert(i18n::text::kHeldBackSendsData.en == config::kReasonSendsData);
static_assert(i18n::text::kHeldBackReplacesPlugin.en == config::kReasonReplacesPlugin);

// A server an untrusted workspace's own file defines: listed so that the page can
// say why it does not run and how to trust the workspace, never started.
ServerView McpServersViewHeldBack(const std::string& name, std::string said) {
  ServerView v;
  v.name = name;
  v.transport = "stdio";
  v.status = "disabled";
  v.start_intent = "off";
  v.runtime_state = "idle";
  v.held_back = std::move(said);
  return v;
}

ServerView McpServersViewDisabled(ServerView v) {
  v.status = "disabled";
  v.runtime_state = "idle";
  v.start_intent = "off";
  v.error.clear();
  return v;
}

}  // namespace

// control::HeldBackMCPServer says the same in English, for the session's own command.
std::string McpServerHeldBackWords(const config::Config& cfg, std::string_view name) {
  const std::string key = "plugins." + std::string(name);
  for (const config::HeldBackValue& v : cfg.held_back) {
    if (v.key != key) continue;
    std::string reason = v.reason;
    for (const i18n::Text* text : kMcpHeldBackReasons)
      if (reason == text->en) reason = std::string(i18n::Say(*text));
    return i18n::SayF(i18n::text::kMcpServerHeldBackFmt, name, v.file, reason, cfg.workspace_root,
                      i18n::Say(i18n::text::kHowToTrustWorkspace));
  }
  return "";
}

std::vector<ServerView> McpServersPage::McpServersView(Error* load_err) {
  std::string tab_id, root;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::map<std::string, McpServerView> disabled;
  std::vector<std::string> order;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    if (registry_.active_id().empty()) return {};
    auto tab = registry_.TabByIDLocked("");
    if (!tab) return {};
    tab_id = tab->id;
    root = tab->place.workspace_root;
    ctrl = tab->ctrl;
    disabled = CloneServerViewMap(tab->settings.disabled_mcp_servers);
    order = tab->settings.mcp_order;
  }
  if (!ctrl) return {};

  std::vector<config::PluginEntry> configured;
  std::map<std::string, config::PluginEntry> by_name;
  std::vector<config::HeldBackValue> held_back;
  std::optional<config::Config> cfg;
  if (auto loaded = config::LoadForRoot(root)) {
    cfg = std::move(*loaded);
    configured = cfg->plugins;
    for (const auto& e : configured) by_name.insert_or_assign(e.name, e);
    held_back = cfg->held_back;
  } else if (load_err) {
    *load_err = loaded.error();
  }
  auto complete = [&by_name](ServerView v) {
    auto it = by_name.find(v.name);
    return it == by_name.end() ? v : WithPluginConfig(std::move(v), it->second);
  };

  std::vector<ServerView> views;
  std::map<std::string, McpServerView> kept;
  std::set<std::string> seen;
  auto keep_disabled = [&](const std::string& name, ServerView v) {
    kept.insert_or_assign(name, disabled.at(name));
    disabled.erase(name);
    views.push_back(std::move(v));
  };
  if (auto host = ctrl->ExtensionsGroup().Host()) {
    for (const plugin::ServerStatus& s : host->Servers()) {
      seen.insert(s.name);
      // The counts are the host's: the server still runs there, for this tab's
      // neighbours on a shared host, and its tools are only hidden here.
      ServerView v = ServerViewFromStatus(s);
      if (disabled.contains(s.name)) {
        keep_disabled(s.name, complete(McpServersViewDisabled(std::move(v))));
        continue;
      }
      v.runtime_state = "ready";
      views.push_back(complete(std::move(v)));
    }
    for (const plugin::Failure& f : host->Failures()) {
      seen.insert(f.name);
      ServerView v = ServerViewFromFailure(f);
      v.runtime_state = "issue";
      views.push_back(complete(std::move(v)));
    }
    for (const std::string& name : host->ConnectingServers()) {
      if (!seen.insert(name).second) continue;
      ServerView v;
      v.name = name;
      v.status = "initializing";
      v.runtime_state = "connecting";
      views.push_back(complete(std::move(v)));
    }
  }
  for (const config::PluginEntry& entry : configured) {
    if (seen.contains(entry.name)) continue;
    seen.insert(entry.name);
    if (disabled.contains(entry.name)) {
      ServerView v = McpServersViewDisabled(ServerViewFromRecord(disabled.at(entry.name)));
      v = WithPluginConfig(std::move(v), by_name.at(entry.name));
      v.error.clear();
      keep_disabled(entry.name, std::move(v));
      continue;
    }
    ServerView v;
    v.name = entry.name;
    v.runtime_state = "idle";
    const bool automatic = entry.ShouldAutoStart();
    v.status = automatic ? "deferred" : "disabled";
    v.start_intent = automatic ? "automatic" : "off";
    views.push_back(WithPluginConfig(std::move(v), by_name.at(entry.name)));
  }
  if (cfg) {
    for (const config::HeldBackValue& h : held_back) {
      auto name = strings::CutPrefix(h.key, "plugins.");
      if (!name.found || name.rest.empty()) continue;
      const std::string n(name.rest);
      if (!seen.insert(n).second) continue;
      views.push_back(McpServersViewHeldBack(n, McpServerHeldBackWords(*cfg, n)));
    }
  }

  views = OrderServerViews(std::move(views), order);
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    if (auto tab = registry_.OpenTabLocked(tab_id)) {
      tab->settings.disabled_mcp_servers = std::move(kept);
      tab->settings.mcp_order = MergeServerOrder(order, views);
    }
  }
  return views;
}

Json McpServersPage::MCPServers() {
  Json list = Json::array();
  for (const ServerView& v : McpServersView()) list.push_back(ToJson(v));
  return list;
}

Result<Json> McpServersPage::MCPServersForPage() {
  Error load_err;
  std::vector<ServerView> views = McpServersView(&load_err);
  if (load_err) return Fail(load_err);
  Json list = Json::array();
  for (const ServerView& v : views) list.push_back(ToJson(v));
  return list;
}

}  // namespace kestrune::desktop
