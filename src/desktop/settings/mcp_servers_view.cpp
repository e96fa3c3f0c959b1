/*
 * Builds the rows of the MCP server list and turns them into JSON. A row starts from a host
 * status, a host failure or a remembered record, then WithPluginConfig lays the server's
 * configuration entry over it and derives start intent, runtime state and authentication state.
 * Status has to be set before that step, since the derived fields read it. OrderServerViews then
 * sorts the rows by the saved order, and MergeServerOrder extends that order with new names. The
 * functions share no mutable state: each works on its arguments and returns a new value.
 */
#include "desktop/settings/mcp_servers_view.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "mcpdiag/auth.h"
#include "plugin/jsonrpc.h"

namespace kestrune::desktop {

namespace {

// Returns names only: the values of env and headers, which can hold credentials, stay out of the
// row and so out of the JSON.
std::vector<std::string> McpServersViewSortedKeys(const std::map<std::string, std::string>& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);  // a std::map is sorted already
  return keys;
}

}  // namespace

constexpr auto kMcpToolViewFields =
    json::Fields(json::Field{"name", &McpToolView::name}, json::Field{"description", &McpToolView::description},
                 json::Field{"readOnlyHint", &McpToolView::read_only_hint, json::Omit::kZero});
void to_json(Json& j, const McpToolView& v) { json::Encode(j, v, kMcpToolViewFields); }
KESTRUNE_WIRE_RECORD(McpToolView, kMcpToolViewFields, "MCPToolView");

// The strings are the names the page reads, so changing one changes the wire format. Fields
// without an Omit, such as the counts and autoStart, are written even when zero or false.
// refused_status and refused_challenge are not listed: they only feed the diagnosis in
// WithPluginConfig.
constexpr auto kServerViewFields = json::Fields(
    json::Field{"name", &ServerView::name}, json::Field{"transport", &ServerView::transport},
    json::Field{"status", &ServerView::status},
    json::Field{"startIntent", &ServerView::start_intent, json::Omit::kEmpty},
    json::Field{"runtimeState", &ServerView::runtime_state, json::Omit::kEmpty},
    json::Field{"configured", &ServerView::configured, json::Omit::kZero},
    json::Field{"autoStart", &ServerView::auto_start},
    json::Field{"tier", &ServerView::tier, json::Omit::kEmpty},
    json::Field{"command", &ServerView::command, json::Omit::kEmpty},
    json::Field{"args", &ServerView::args, json::Omit::kEmpty},
    json::Field{"url", &ServerView::url, json::Omit::kEmpty},
    json::Field{"envKeys", &ServerView::env_keys, json::Omit::kEmpty},
    json::Field{"headerKeys", &ServerView::header_keys, json::Omit::kEmpty},
    json::Field{"tools", &ServerView::tools}, json::Field{"prompts", &ServerView::prompts},
    json::Field{"resources", &ServerView::resources},
    json::Field{"error", &ServerView::error, json::Omit::kEmpty},
    json::Field{"nextStep", &ServerView::next_step, json::Omit::kEmpty},
    json::Field{"toolList", &ServerView::tool_list, json::Omit::kEmpty},
    json::Field{"trustedReadOnlyTools", &ServerView::trusted_read_only_tools, json::Omit::kEmpty},
    json::Field{"authStatus", &ServerView::auth_status, json::Omit::kEmpty},
    json::Field{"authUrl", &ServerView::auth_url, json::Omit::kEmpty},
    json::Field{"authConfigured", &ServerView::auth_configured, json::Omit::kZero},
    json::Field{"heldBack", &ServerView::held_back, json::Omit::kEmpty});
void to_json(Json& j, const ServerView& v) { json::Encode(j, v, kServerViewFields); }
KESTRUNE_WIRE_RECORD(ServerView, kServerViewFields, "MCPServerView");

Json ToJson(const McpToolView& v) { return Json(v); }

Json ToJson(const ServerView& v) { return Json(v); }

std::string McpStartIntent(const config::PluginEntry& entry) {
  return entry.ShouldAutoStart() ? "automatic" : "off";
}

// Statuses such as "disabled" and "deferred" fall through to "idle".
std::string McpRuntimeState(std::string_view status) {
  if (status == "failed") return "issue";
  if (status == "connected") return "ready";
  if (status == "initializing") return "connecting";
  return "idle";
}

// Case and outer spaces don't matter: " Streamable-HTTP " gives "http". An empty or unknown
// transport becomes "stdio".
std::string NormalizeMCPTransport(std::string_view transport) {
  const std::string t = strings::ToLower(strings::TrimSpace(transport));
  if (t == "sse") return "sse";
  if (t == "http" || t == "streamable-http") return "http";
  return "stdio";
}

// Anything but "eager", a misspelling or an empty string included, becomes "background".
std::string NormalizeMCPTier(std::string_view tier) {
  return strings::ToLower(strings::TrimSpace(tier)) == "eager" ? "eager" : "background";
}

// Trims, then drops blanks and repeats, keeping first-seen order: {" read ", "", "read", "list"}
// gives {"read", "list"}.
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

// The names are not compared, so the caller must pass the entry that belongs to the row.
ServerView WithPluginConfig(ServerView v, const config::PluginEntry& entry) {
  v.transport = entry.type.empty() ? "stdio" : entry.type;
  v.configured = true;
  v.auto_start = entry.ShouldAutoStart();
  v.tier = entry.ResolvedTier();
  // An intent the caller set is kept, but a disabled row is forced to "off" afterwards. A disabled
  // server whose entry starts automatically thus shows "off" while auto_start stays true.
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
  // Must follow the assignments of transport, url and auth_configured, which it reads along with
  // status and error. The refusal values are filled only for rows made by ServerViewFromFailure.
  const mcpdiag::Diagnosis d = mcpdiag::DiagnoseAuth(
      v.transport, v.status, {.status = v.refused_status, .challenge = v.refused_challenge}, v.error, v.url,
      v.auth_configured);
  v.auth_status = d.status;
  v.auth_url = d.url;
  return v;
}

// Names missing from the order go last and keep their relative order, which is why the sort is
// stable: order {b, a} with rows {x, a, y, b} gives b, a, x, y.
std::vector<ServerView> OrderServerViews(std::vector<ServerView> views, const std::vector<std::string>& order) {
  std::map<std::string, size_t> pos;
  // If a name is repeated in the order, its last position counts.
  for (size_t i = 0; i < order.size(); ++i) pos[order[i]] = i;
  std::stable_sort(views.begin(), views.end(), [&pos](const ServerView& a, const ServerView& b) {
    auto pa = pos.find(a.name), pb = pos.find(b.name);
    // Tested first so that two unlisted rows compare as equal; returning true for both directions
    // would break the strict ordering std::stable_sort requires.
    if (pa == pos.end()) return false;
    if (pb == pos.end()) return true;
    return pa->second < pb->second;
  });
  return views;
}

// Names in the order without a row are kept, so a server that comes back regains its place: order
// {a, b} with rows {c, a} gives {a, b, c}.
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

// Leaves runtime_state and start_intent empty for the caller and WithPluginConfig to fill. A
// server with no configuration entry can keep an empty intent, which the JSON then omits.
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
  // The host keeps the cause: what the system said (a program missing, not allowed to
  // run) reads in the interface's language, the rest as the host wrote it; a refusal
  // the host kept with its entry (a command the PATH lacks) is said again whole.
  v.error = f.cause ? plugin::SummarizeFailureText(i18n::SayAgain(f.cause)) : f.error;
  // A program that would not run or stopped before it answered is mended in its
  // entry, which the error names only by what happened.
  if (plugin::IsServerProgramFailure(f.cause))
    v.next_step = std::string(i18n::Say(i18n::text::kMcpFixProgramStep));
  // As gives null when the cause is not an HTTP refusal. The refusal is carried on the row because
  // WithPluginConfig sees the row, not the failure.
  if (const plugin::HTTPRefusal* refused = f.cause.As<plugin::HTTPRefusal>()) {
    v.refused_status = refused->status;
    v.refused_challenge = refused->challenge;
  }
  return v;
}

// Positional initialisation: the values must follow the member order of McpServerView, and
// swapping two strings would still compile. Status, counts, error and authentication state are not
// kept.
McpServerView McpServerViewRecord(const ServerView& v) {
  return {v.name, v.transport, v.command, v.args, v.url, v.env_keys, v.header_keys};
}

// Status stays empty here. McpServersView passes the row through McpServersViewDisabled before
// WithPluginConfig, which would otherwise derive the intent from the entry.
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
