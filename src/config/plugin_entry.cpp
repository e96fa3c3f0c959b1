/*
 * Derives the values used at run time from configured plugin entries, leaving the entries
 * themselves unchanged: the tier, a copy with variables expanded, and the list of those to start
 * automatically.
 */
#include "base/strings.h"
#include "config/config.h"
#include "config/expand.h"

namespace kestrune::config {

std::string PluginEntry::ResolvedTier() const {
  // Anything but "eager", ignoring case and outer spaces, falls back to "background", including an
  // empty or misspelt tier.
  return strings::ToLower(strings::TrimSpace(tier)) == "eager" ? "eager" : "background";
}

PluginEntry PluginEntry::ExpandedPlugin() const {
  const VarLookup lookup =
      detail::scopedLookup(expansion_env, &withheld_names, expansion_scope, workspace_root);
  // Starting from a full copy carries over the fields that are not expanded, such as the name and
  // type.
  PluginEntry out = *this;
  out.command = detail::expandVarsWithLookup(command, lookup);
  out.url = detail::expandVarsWithLookup(url, lookup);
  for (std::string& arg : out.args) arg = detail::expandVarsWithLookup(arg, lookup);
  out.env = detail::expandMap(env, lookup);
  out.headers = detail::expandMap(headers, lookup);
  return out;
}

std::vector<PluginEntry> AutoStartPlugins(const Config& cfg) {
  std::vector<PluginEntry> out;
  for (const PluginEntry& p : cfg.plugins) {
    if (p.ShouldAutoStart()) out.push_back(p);
  }
  return out;
}

}  // namespace kestrune::config
