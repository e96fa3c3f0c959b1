/*
 * Builds the launch description of one MCP server from its configuration entry and the global
 * settings. Values are read from the expanded entry, and numbers or names that make no sense are
 * dropped without an error.
 */
#include "plugin/spec_from_entry.h"

#include "base/strings.h"
#include "plugin/names.h"

namespace kestrune::plugin {
namespace {

Duration seconds(int64_t n) {
  return std::chrono::seconds(n);
}

}  // namespace

ServerLaunch SpecFromPluginEntry(const config::PluginEntry& raw, const config::Config& cfg) {
  const config::PluginEntry entry = raw.ExpandedPlugin();
  ServerLaunch spec;
  spec.name = entry.name;
  spec.type = entry.type;
  spec.command = entry.command;
  spec.args = entry.args;
  spec.env = entry.env;
  spec.url = entry.url;
  spec.headers = entry.headers;
  const int64_t default_seconds = cfg.tools.mcp_call_timeout_seconds.value_or(0);
  // An unset, zero or negative default becomes 300 seconds.
  spec.default_call_timeout = seconds(default_seconds >= 1 ? default_seconds : 300);
  // Anything below 1 leaves call_timeout at zero, which means unset.
  if (entry.call_timeout_seconds >= 1) spec.call_timeout = seconds(entry.call_timeout_seconds);
  for (const auto& [tool, n] : entry.tool_timeout_seconds) {
    std::string name(strings::TrimSpace(tool));
    if (!name.empty() && n >= 1) spec.tool_timeouts[name] = seconds(n);
  }
  // An untrusted workspace's entry may name its own tools as trusted; that is the
  // repository speaking, not the user.
  spec.untrusted_source = entry.expansion_scope == config::ValueScope::kUntrustedProject;
  for (const auto& tool : entry.trusted_read_only_tools) {
    std::string name(strings::TrimSpace(tool));
    if (!name.empty() && !spec.untrusted_source) spec.read_only_tool_names.insert(name);
  }
  // The prefix comes from the server's name, so spec.name must be set before this.
  const std::string prefix = ToolPrefix(spec.name);
  for (const auto& allowed : cfg.agent.plan_mode_allowed_tools) {
    // The size test drops an entry that is just the prefix and names no tool.
    if (allowed.size() > prefix.size() && allowed.starts_with(prefix))
      spec.read_only_model_tool_names.insert(allowed);
  }
  return spec;
}

}  // namespace kestrune::plugin
