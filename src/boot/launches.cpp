/*
 * Turns configured plugin entries into server launches, startup failures into one message, and
 * language-server settings into definitions. An entry goes through the plugin package's
 * conversion, then takes the caller's default time-out and the known overrides for the root;
 * plan-mode names are added last, over the whole list. The functions that take a list of launches
 * or entries leave it unchanged and return new vectors in its order.
 */
#include "boot/launches.h"

#include "base/format.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "plugin/known_overrides.h"
#include "plugin/names.h"
#include "plugin/launch_from_entry.h"

namespace kestrune::boot {

std::pair<std::vector<config::PluginEntry>, std::vector<config::PluginEntry>> partitionByTier(
    const std::vector<config::PluginEntry>& entries) {
  std::pair<std::vector<config::PluginEntry>, std::vector<config::PluginEntry>> out;
  for (const auto& e : entries) (e.ResolvedTier() == "eager" ? out.first : out.second).push_back(e);
  return out;
}

plugin::ServerLaunch pluginLaunchFromEntryWithOptions(std::string_view root,
                                            std::chrono::nanoseconds default_call_timeout,
                                            const config::PluginEntry& entry) {
  // The plugin package's conversion, with nothing taken from a configuration: the
  // default time-out is given, and plan-mode trust is added for the whole list.
  plugin::ServerLaunch launch = plugin::LaunchFromPluginEntry(entry, config::Config{});
  // Set before the overrides are applied, so they work on a launch that already holds the caller's
  // time-out.
  launch.default_call_timeout = default_call_timeout;
  return plugin::ApplyKnownOverrides(root, launch);
}

std::vector<plugin::ServerLaunch> PluginLaunchesForRootWithOptions(const std::vector<config::PluginEntry>& entries,
                                                        std::string_view root,
                                                        const PluginLaunchOptions& opts) {
  std::vector<plugin::ServerLaunch> launches;
  for (const auto& e : entries)
    launches.push_back(pluginLaunchFromEntryWithOptions(root, opts.DefaultCallTimeout, e));
  return applyPlanModeAllowedMCPToolTrust(launches, opts.PlanModeAllowedTools);
}

std::vector<plugin::ServerLaunch> applyKnownPluginOverrides(const std::vector<plugin::ServerLaunch>& launches,
                                                    std::string_view root) {
  std::vector<plugin::ServerLaunch> out;
  for (const auto& s : launches) out.push_back(plugin::ApplyKnownOverrides(root, s));
  return out;
}

std::vector<plugin::ServerLaunch> applyPlanModeAllowedMCPToolTrust(const std::vector<plugin::ServerLaunch>& launches,
                                                           const std::vector<std::string>& allowed) {
  if (launches.empty() || allowed.empty()) return launches;
  // A launch holds its sets by value, so each copy owns what it adds to.
  std::vector<plugin::ServerLaunch> out = launches;
  for (auto& launch : out) {
    const std::string prefix = plugin::ToolPrefix(launch.name);
    for (const auto& a : allowed) {
      std::string_view name = strings::TrimSpace(a);
      // The name must be longer than the prefix: if the prefix were "p_", "p_read" would be added
      // but a bare "p_" would not. A name that matches no launch's prefix is dropped without a
      // message.
      if (name.size() > prefix.size() && name.starts_with(prefix))
        launch.read_only_model_tool_names.emplace(name);
    }
  }
  return out;
}

// Case and surrounding blanks don't matter: "", "  " and " AUTO " all give true, "bash" gives
// false.
bool autoShellPrefer(std::string_view prefer) {
  std::string p = strings::ToLower(strings::TrimSpace(prefer));
  return p.empty() || p == "auto";
}

std::optional<std::string> MCPStartupNotice(const std::vector<plugin::Failure>& failures) {
  if (Error said = MCPStartupFailures(failures)) return said.Text();
  return std::nullopt;
}

Error MCPStartupFailures(const std::vector<plugin::Failure>& failures) {
  if (failures.empty()) return {};
  std::vector<std::string> names;
  for (size_t i = 0; i < failures.size() && i < 3; ++i) names.push_back(failures[i].name);
  const std::string shown = strings::Join(names, ", ");
  // Past this return there are at least four failures, so the unsigned size() - 3 can't wrap. Five
  // failures give a total of 5, three names and a rest of 2; three failures give all their names
  // and an empty rest.
  if (failures.size() <= 3)
    return i18n::SayError(i18n::text::kNoticeMCPServersFailedFmt, failures.size(), shown, std::string());
  // The count of the rest is said in the notice's language each time it is said.
  const Error more = i18n::SayError(i18n::text::kNoticeMCPServersMoreFmt, failures.size() - 3);
  return i18n::SayError(i18n::text::kNoticeMCPServersFailedFmt, failures.size(), shown, more);
}

std::map<std::string, lsp::ServerDefinition> LSPServers(const config::LSPConfig& cfg) {
  std::map<std::string, lsp::ServerDefinition> launches = lsp::DefaultServers();
  for (const auto& [name, server] : cfg.servers) {
    auto it = launches.find(name);
    // A configured name that matches a default starts from a copy of it, so unset fields keep the
    // default's values; a new name starts blank.
    lsp::ServerDefinition s = it != launches.end() ? it->second : lsp::ServerDefinition{};
    if (!server.command.empty()) s.command = server.command;
    // Tested for presence, not emptiness: an args list configured as empty clears the default
    // arguments, while an empty value in the other fields keeps the default.
    if (server.args) s.args = *server.args;
    // Replaces the default's environment as a whole; the two are not merged.
    if (!server.env.empty()) s.env = server.env;
    if (!server.language_id.empty()) s.language_id = server.language_id;
    if (!server.extensions.empty()) s.extensions = server.extensions;
    if (!server.install_hint.empty()) s.install_hint = server.install_hint;
    // Must follow the overlay, so that the server's name stands in only when neither the default
    // nor the configuration gives a language id.
    if (s.language_id.empty()) s.language_id = name;
    launches[name] = std::move(s);
  }
  return launches;
}

}  // namespace kestrune::boot
