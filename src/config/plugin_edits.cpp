// Plugin edits and their validation.
#include "config/plugin_edits.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "config/edits_auth.h"
#include "config/mcp_command.h"
#include "i18n/shown.h"
#include "mcpdiag/auth.h"

namespace kestrune::config {
namespace {

using strings::TrimSpace;

// Compares names byte for byte, so case and surrounding spaces count, and the first match wins.
// The pointer aims into cfg.plugins and holds only until that vector next grows or shrinks.
PluginEntry* Plugin(Config& cfg, std::string_view name) {
  for (PluginEntry& p : cfg.plugins) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Blanks and exact repeats dropped, first occurrence order kept.
std::vector<std::string> CleanToolList(const std::vector<std::string>& tools) {
  std::vector<std::string> out;
  for (const std::string& t : tools) {
    // Only the empty string counts as blank here; a tool of spaces would be kept. {"read", "",
    // "read", "list"} becomes {"read", "list"}.
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(t);
  }
  return out;
}

}  // namespace

Error UpsertPlugin(Config& cfg, PluginEntry entry) {
  // Normalising comes first because it may move words of a one-line command into args, and
  // validation must judge the result. Both run before cfg is touched, so a refused entry leaves
  // the list as it was.
  entry = NormalizePluginCommandLine(std::move(entry)).entry;
  TRY(detail::validatePlugin(entry));
  // A replacement keeps the old entry's position but takes over whole: fields the new entry leaves
  // unset are not merged from the old one.
  if (PluginEntry* p = Plugin(cfg, entry.name)) {
    *p = std::move(entry);
  } else {
    cfg.plugins.push_back(std::move(entry));
  }
  return {};
}

bool RemovePlugin(Config& cfg, std::string_view name) {
  auto it = std::find_if(cfg.plugins.begin(), cfg.plugins.end(),
                         [&](const PluginEntry& p) { return p.name == name; });
  if (it == cfg.plugins.end()) return false;
  cfg.plugins.erase(it);
  return true;
}

Result<PluginEdit> ClearPluginAuthentication(Config& cfg, std::string_view name) {
  PluginEntry* p = Plugin(cfg, name);
  if (!p) return Fail(i18n::SayError(i18n::text::kMcpClearAuthNoServerFmt, name));
  mcpdiag::ClearedAuth cleared = mcpdiag::ClearAuthConfig(p->headers, p->env, p->url);
  // A map missing from the result is stored as an empty one. The three fields are assigned even
  // when nothing was cleared; cleared.changed tells the caller which case it was.
  p->headers = cleared.headers.value_or(StringMap{});
  p->env = cleared.env.value_or(StringMap{});
  p->url = std::move(cleared.url);
  return PluginEdit{*p, cleared.changed};
}

Result<PluginEdit> TrustPluginReadOnlyTool(Config& cfg, std::string_view plugin_in,
                                           std::string_view tool_in) {
  const std::string plugin(TrimSpace(plugin_in));
  const std::string tool(TrimSpace(tool_in));
  if (plugin.empty()) return Fail(Error::New("trust plugin read-only tool: plugin name is required"));
  if (tool.empty()) return Fail(Error::New("trust plugin read-only tool: tool name is required"));
  PluginEntry* p = Plugin(cfg, plugin);
  if (!p) return Fail(i18n::SayError(i18n::text::kMcpTrustToolNoServerFmt, plugin));
  // Cleaning comes before the search and does not count as a change: a list that only lost repeats
  // still reports changed as false.
  p->trusted_read_only_tools = CleanToolList(p->trusted_read_only_tools);
  std::vector<std::string>& tools = p->trusted_read_only_tools;
  const bool added = std::find(tools.begin(), tools.end(), tool) == tools.end();
  if (added) tools.push_back(tool);
  // The result holds a copy of the entry, so later edits of cfg do not show in it.
  return PluginEdit{*p, added};
}

namespace detail {

// Checks run in a fixed order and the first failure is returned, so an entry with several faults
// reports one. A timeout of 0 passes.
Error validatePlugin(const PluginEntry& entry) {
  if (TrimSpace(entry.name).empty()) return i18n::SayError(i18n::text::kMcpPluginNameRequired);
  if (entry.call_timeout_seconds < 0) return i18n::SayError(i18n::text::kMcpPluginCallTimeoutFmt, entry.name);
  for (const auto& [tool, seconds] : entry.tool_timeout_seconds) {
    if (TrimSpace(tool).empty())
      return i18n::SayError(i18n::text::kMcpPluginToolTimeoutNoNameFmt, entry.name);
    if (seconds < 0) return i18n::SayError(i18n::text::kMcpPluginToolTimeoutFmt, entry.name, tool);
  }
  // Matching ignores case and outer spaces, so " STDIO " is a stdio server, as is a blank type.
  // The entry itself is not altered, and messages quote the type as written.
  const std::string type = strings::ToLower(TrimSpace(entry.type));
  if (type.empty() || type == "stdio") {
    if (TrimSpace(entry.command).empty())
      return i18n::SayError(i18n::text::kMcpPluginCommandRequiredFmt, entry.name);
    return {};
  }
  if (type == "http" || type == "sse" || type == "streamable-http") {
    if (TrimSpace(entry.url).empty())
      return i18n::SayError(i18n::text::kMcpPluginURLRequiredFmt, entry.name, entry.type);
    return {};
  }
  return i18n::SayError(i18n::text::kMcpPluginUnknownTypeFmt, entry.name, entry.type);
}

}  // namespace detail
}  // namespace kestrune::config
