// The MCP servers of the active tab as the settings page lists them: one row per
// server that runs on the tab's host, failed or is still starting there, that the
// workspace's configuration names, or that the person switched off in this tab. The
// rows carry the names of a server's environment variables and headers, never their
// values. The page's part is mcp_servers_page_view.cpp (mcp_servers_page.h); the edits
// are mcp_server_edit*.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "config/provider_entry.h"
#include "desktop/tabs/mcp_server_view.h"
#include "plugin/client.h"
#include "plugin/host.h"

namespace kestrune::desktop {

struct McpToolView {
  std::string name;
  std::string description;
  bool read_only_hint = false;
  bool operator==(const McpToolView&) const = default;
};

// One row of the page.
struct ServerView {
  std::string name;
  std::string transport;
  std::string status;         // "connected", "failed", "initializing", "disabled", "deferred"
  std::string start_intent;   // "automatic", "off", or "" for an unconfigured server
  std::string runtime_state;  // "ready", "issue", "connecting", "idle"
  bool configured = false;
  bool auto_start = false;
  std::string tier;
  std::string command;
  std::vector<std::string> args;
  std::string url;
  std::vector<std::string> env_keys;
  std::vector<std::string> header_keys;
  int64_t tools = 0;
  int64_t prompts = 0;
  int64_t resources = 0;
  std::string error;
  // What a person can do about the failure, where the error alone does not say it.
  std::string next_step;
  std::vector<McpToolView> tool_list;
  std::vector<std::string> trusted_read_only_tools;
  std::string auth_status;
  std::string auth_url;
  bool auth_configured = false;
  // What the client learnt when the server refused it (an HTTP status and its
  // challenge), which tells whether it wants its user to sign in; not shown.
  int refused_status = 0;
  std::string refused_challenge;
  // Why an untrusted workspace's own server does not run, and how to trust it.
  std::string held_back;
  bool operator==(const ServerView&) const = default;
};

// The keys in the page's order; empty texts and lists, false flags (but "autoStart")
// are left out, the counts are always there.
Json ToJson(const ServerView& v);
Json ToJson(const McpToolView& v);

// Why the server name of cfg's workspace was held back because the workspace is not
// trusted, and how to trust it, in the interface's language; empty when it was not.
// The page lists it so, and a connection asked for anyway is refused with it.
std::string McpServerHeldBackWords(const config::Config& cfg, std::string_view name);

// "automatic" when the entry starts by itself (auto start unset or true), else "off".
std::string McpStartIntent(const config::PluginEntry& entry);
// "issue" for "failed", "ready" for "connected", "connecting" for "initializing",
// else "idle".
std::string McpRuntimeState(std::string_view status);
// Trimmed and lower-cased: "sse" stays, "http" and "streamable-http" are "http",
// everything else (the empty text too) is "stdio".
std::string NormalizeMCPTransport(std::string_view transport);
// "eager" when the text, trimmed and lower-cased, is "eager", else "background".
std::string NormalizeMCPTier(std::string_view tier);

// The view completed from its configured entry: transport, start intent, tier,
// command line, trusted tools, the key names and the authentication diagnosis.
ServerView WithPluginConfig(ServerView v, const config::PluginEntry& entry);
// The views sorted stably by the position of their names in order (a repeated name
// keeps its last position); views without a position follow in their own order.
std::vector<ServerView> OrderServerViews(std::vector<ServerView> views, const std::vector<std::string>& order);
// The old order's non-empty names once each, then the views' names not yet present.
std::vector<std::string> MergeServerOrder(const std::vector<std::string>& order,
                                          const std::vector<ServerView>& views);
std::vector<McpToolView> PluginToolsToView(const std::vector<plugin::ToolInfo>& tools);
// A running server's row ("connected", its counts and tools) and a failed start's
// ("failed" and the error), as the host reports them; no runtime state yet.
ServerView ServerViewFromStatus(const plugin::ServerStatus& s);
ServerView ServerViewFromFailure(const plugin::Failure& f);
// The names trimmed, without empty ones and repeats, the first kept.
std::vector<std::string> CleanMcpToolNames(const std::vector<std::string>& names);

// What a tab keeps of a row it switched off (the tabs file's record), and the row
// made back from it.
McpServerView McpServerViewRecord(const ServerView& v);
ServerView ServerViewFromRecord(const McpServerView& rec);

}  // namespace kestrune::desktop
