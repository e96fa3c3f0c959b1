#include "pluginpkg/describe.h"

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "pluginpkg/installed.h"

namespace kestrune::pluginpkg {
namespace {

std::string stateWord(bool enabled) {
  return enabled ? "enabled" : "disabled";
}

std::string finish(std::vector<std::string> lines) {
  std::string text = strings::Join(lines, "\n");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string pluginCapabilityText(std::string_view home, const InstalledPlugin& record) {
  Result<Parsed> parsed = ParseDir(ResolveRoot(home, record.root));
  if (!parsed) return "invalid: " + parsed.error().Text();
  const CapabilityCount c = CapabilityCounts(parsed->package);
  std::vector<std::string> parts;
  if (c.skills > 0) parts.push_back(Sprintf("%d skills", c.skills));
  if (c.hooks > 0) parts.push_back(Sprintf("%d hooks", c.hooks));
  if (c.mcp_servers > 0) parts.push_back(Sprintf("%d MCP", c.mcp_servers));
  return parts.empty() ? "no exported capabilities" : strings::Join(parts, " / ");
}

void appendInventoryText(std::vector<std::string>& lines, const Inventory& inv) {
  if (!inv.skills.empty()) lines.push_back("skills:");
  for (const SkillRef& s : inv.skills) {
    const std::string description = detail::oneLine(s.description);
    lines.push_back(Sprintf("  %s [%s] - %s", s.invocation, s.run_as,
                            description.empty() ? "(no description)" : description));
  }
  if (!inv.hooks.empty()) lines.push_back("hooks:");
  for (const HookRef& h : inv.hooks) {
    const std::string match = h.match.empty() ? "*" : h.match;
    const std::string& what = h.command.empty() ? h.context_file : h.command;
    const std::string description = detail::oneLine(h.description);
    lines.push_back(description.empty()
                        ? Sprintf("  %s match=%s - %s", h.event, match, what)
                        : Sprintf("  %s match=%s - %s - %s", h.event, match, what, description));
  }
  if (!inv.mcp_servers.empty()) lines.push_back("mcpServers:");
  for (const MCPServerRef& m : inv.mcp_servers)
    lines.push_back(Sprintf("  %s [%s] - %s", m.name, m.transport, m.command.empty() ? m.url : m.command));
  if (inv.skills.empty() && inv.hooks.empty() && inv.mcp_servers.empty())
    lines.push_back("capabilities: no detailed inventory available");
}

}  // namespace

Result<std::string> InstalledListText(std::string_view home) {
  const State state = TRY(LoadState(home));
  if (state.plugins.empty())
    return finish({"plugins: none installed",
                   "install: kestrune plugin install <source> --yes, or use Settings -> Plugins"});
  std::vector<std::string> lines{Sprintf("plugins (%d):", state.plugins.size())};
  for (const InstalledPlugin& p : state.plugins) {
    std::string summary = pluginCapabilityText(home, p);
    if (!p.description.empty()) summary += " - " + detail::oneLine(p.description);
    lines.push_back(Sprintf("  %s [%s] - %s", p.name, stateWord(p.enabled), summary));
  }
  lines.push_back("show details: /plugins show <name>");
  return finish(std::move(lines));
}

Result<std::string> InstalledShowText(std::string_view home, std::string_view name) {
  const FoundPlugin found = TRY(FindInstalled(home, name));
  if (!found.found) return Sprintf("plugin %q is not installed", name);
  const InstalledPlugin& p = found.plugin;
  const std::string root = ResolveRoot(home, p.root);
  const Parsed parsed = TRY(ParseDir(root));
  const CapabilityCount c = CapabilityCounts(parsed.package);
  std::vector<std::string> lines{
      Sprintf("plugin %s [%s]", p.name, stateWord(p.enabled)),
      Sprintf("version: %s", p.version.empty() ? "-" : p.version),
      Sprintf("kind: %s", p.manifest_kind),
      Sprintf("root: %s", filepath::Clean(root)),
      Sprintf("source: %s", p.source),
      Sprintf("capabilities: %d skills, %d hooks, %d MCP servers", c.skills, c.hooks, c.mcp_servers),
      p.enabled
          ? "usage: enabled plugins load into new sessions; use /skills, invoke /<skill>, or ask naturally."
          : "usage: enable this plugin before its skills, hooks, or MCP servers participate in sessions."};
  appendInventoryText(lines, PackageInventory(parsed.package));
  for (const std::string& w : parsed.warnings) lines.push_back("warning: " + w);
  return finish(std::move(lines));
}

namespace detail {

std::string oneLine(std::string_view text) {
  return strings::Join(strings::Fields(text), " ");
}

}  // namespace detail
}  // namespace kestrune::pluginpkg
