#include "desktop/mcp_servers_view.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "mcpdiag/auth.h"

namespace kestrune::desktop {

namespace {

std::vector<std::string> McpServersViewSortedKeys(const std::map<std::string, std::string>& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);  // a std::map is sorted already
  return keys;
}

}  // namespace

Json ToJson(const McpToolView& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["description"] = v.description;
  if (v.read_only_hint) j["readOnlyHint"] = true;
  return j;
}

Json ToJson(const ServerView& v) {
  Json j = Json::object();
  auto text = [&j](const char* key, const std::string& s) {
    if (!s.empty()) j[key] = s;
  };
  auto list = [&j](const char* key, const std::vector<std::string>& l) {
    if (!l.empty()) j[key] = l;
  };
  j["name"] = v.name;
  j["transport"] = v.transport;
  j["status"] = v.status;
  text("startIntent", v.start_intent);
  text("runtimeState", v.runtime_state);
  if (v.configured) j["configured"] = true;
  j["autoStart"] = v.auto_start;
  text("tier", v.tier);
  text("command", v.command);
  list("args", v.args);
  text("url", v.url);
  list("envKeys", v.env_keys);
  list("headerKeys", v.header_keys);
  j["tools"] = v.tools;
  j["prompts"] = v.prompts;
  j["resources"] = v.resources;
  text("error", v.error);
  if (!v.tool_list.empty()) {
    Json tools = Json::array();
    for (const auto& t : v.tool_list) tools.push_back(ToJson(t));
    j["toolList"] = std::move(tools);
  }
  list("trustedReadOnlyTools", v.trusted_read_only_tools);
  text("authStatus", v.auth_status);
  text("authUrl", v.auth_url);
  if (v.auth_configured) j["authConfigured"] = true;
  text("heldBack", v.held_back);
  return j;
}

std::string McpStartIntent(const config::PluginEntry& entry) {
  return entry.ShouldAutoStart() ? "automatic" : "off";
}

std::string McpRuntimeState(std::string_view status) {
  if (status == "failed") return "issue";
  if (status == "connected") return "ready";
  if (status == "initializing") return "connecting";
  return "idle";
}

std::string NormalizeMCPTransport(std::string_view transport) {
  const std::string t = strings::ToLower(strings::TrimSpace(transport));
  if (t == "sse") return "sse";
  if (t == "http" || t == "streamable-http") return "http";
  return "stdio";
}

std::string NormalizeMCPTier(std::string_view tier) {
  return strings::ToLower(strings::TrimSpace(tier)) == "eager" ? "eager" : "background";
}

std::vector<std::string> CleanMcpToolNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& n : names) {
    std::string t = strings::Trimmed(n);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

ServerView WithPluginConfig(ServerView v, const config::PluginEntry& entry) {
  v.transport = entry.type.empty() ? "stdio" : entry.type;
  v.configured = true;
  v.auto_start = entry.ShouldAutoStart();
  v.tier = entry.ResolvedTier();
  if (v.start_intent.empty()) v.start_intent = McpStartIntent(entry);
  if (v.status == "disabled") v.start_intent = "off";
  if (v.runtime_state.empty()) v.runtime_state = McpRuntimeState(v.status);
  v.command = entry.command;
  v.url = entry.url;
  v.args = entry.args;
  v.trusted_read_only_tools = CleanMcpToolNames(entry.trusted_read_only_tools);
  v.auth_configured = mcpdiag::HasAuthConfig(entry.headers, entry.env, entry.url);
  v.env_keys = McpServersViewSortedKeys(entry.env);
  v.header_keys = McpServersViewSortedKeys(entry.headers);
  const mcpdiag::Diagnosis d = mcpdiag::DiagnoseAuth(v.transport, v.status, v.error, v.url, v.auth_configured);
  v.auth_status = d.status;
  v.auth_url = d.url;
  return v;
}

std::vector<ServerView> OrderServerViews(std::vector<ServerView> views, const std::vector<std::string>& order) {
  std::map<std::string, size_t> pos;
  for (size_t i = 0; i < order.size(); ++i) pos[order[i]] = i;
  std::stable_sort(views.begin(), views.end(), [&pos](const ServerView& a, const ServerView& b) {
    auto pa = pos.find(a.name), pb = pos.find(b.name);
    if (pa == pos.end()) return false;
    if (pb == pos.end()) return true;
    return pa->second < pb->second;
  });
  return views;
}

std::vector<std::string> MergeServerOrder(const std::vector<std::string>& order,
                                          const std::vector<ServerView>& views) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& name) {
    if (!name.empty() && seen.insert(name).second) out.push_back(name);
  };
  for (const auto& n : order) add(n);
  for (const auto& v : views) add(v.name);
  return out;
}

std::vector<McpToolView> PluginToolsToView(const std::vector<plugin::ToolInfo>& tools) {
  std::vector<McpToolView> out;
  out.reserve(tools.size());
  for (const auto& t : tools) out.push_back({t.name, t.description, t.read_only_hint});
  return out;
}

ServerView ServerViewFromStatus(const plugin::ServerStatus& s) {
  ServerView v;
  v.name = s.name;
  v.transport = s.transport;
  v.status = "connected";
  v.tools = s.tools;
  v.prompts = s.prompts;
  v.resources = s.resources;
  v.tool_list = PluginToolsToView(s.tool_list);
  return v;
}

ServerView ServerViewFromFailure(const plugin::Failure& f) {
  ServerView v;
  v.name = f.name;
  v.transport = f.transport;
  v.status = "failed";
  v.error = f.error;
  return v;
}

McpServerView McpServerViewRecord(const ServerView& v) {
  return {v.name, v.transport, v.command, v.args, v.url, v.env_keys, v.header_keys};
}

ServerView ServerViewFromRecord(const McpServerView& rec) {
  ServerView v;
  v.name = rec.name;
  v.transport = rec.transport;
  v.command = rec.command;
  v.args = rec.args;
  v.url = rec.url;
  v.env_keys = rec.env_keys;
  v.header_keys = rec.header_keys;
  return v;
}

}  // namespace kestrune::desktop
