/*
 * Turns one configured server entry into a ServerLaunch: the entry's references are expanded
 * first, then its plain values are copied and its time-outs and tool names filtered.
 */
#include "plugin/launch_from_entry.h"

#include "base/strings.h"
#include "plugin/names.h"

namespace kestrune::plugin {
namespace {

Duration seconds(int64_t n) {
  return std::chrono::seconds(n);
}

}  // namespace

ServerLaunch LaunchFromPluginEntry(const config::PluginEntry& raw, const config::Config& cfg) {
  const config::PluginEntry entry = raw.ExpandedPlugin();
  ServerLaunch launch;
  launch.name = entry.name;
  launch.type = entry.type;
  launch.command = entry.command;
  launch.args = entry.args;
  launch.env = entry.env;
  launch.url = entry.url;
  launch.headers = entry.headers;
  // An absent, zero or negative setting gives 300 seconds.
  const int64_t default_seconds = cfg.tools.mcp_call_timeout_seconds.value_or(0);
  launch.default_call_timeout = seconds(default_seconds >= 1 ? default_seconds : 300);
  if (entry.call_timeout_seconds >= 1) launch.call_timeout = seconds(entry.call_timeout_seconds);
  for (const auto& [tool, n] : entry.tool_timeout_seconds) {
    // Names are stored without surrounding blanks, so "echo" and " echo " share one time-out.
    std::string name(strings::TrimSpace(tool));
    if (!name.empty() && n >= 1) launch.tool_timeouts[name] = seconds(n);
  }
  // An untrusted workspace's entry may name its own tools as trusted; that is the
  // repository speaking, not the user.
  launch.untrusted_source = entry.expansion_scope == config::ValueScope::kUntrustedProject;
  // This loop reads untrusted_source, so the flag has to be set before it.
  for (const auto& tool : entry.trusted_read_only_tools) {
    std::string name(strings::TrimSpace(tool));
    if (!name.empty() && !launch.untrusted_source) launch.read_only_tool_names.insert(name);
  }
  const std::string prefix = ToolPrefix(launch.name);
  for (const auto& allowed : cfg.agent.plan_mode_allowed_tools) {
    // The bare prefix names no tool: for server "git", "mcp__git__status" is kept, while
    // "mcp__git__" and another server's names are dropped.
    if (allowed.size() > prefix.size() && allowed.starts_with(prefix))
      launch.read_only_model_tool_names.insert(allowed);
  }
  return launch;
}

}  // namespace kestrune::plugin
