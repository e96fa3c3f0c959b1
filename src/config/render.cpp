// The whole settings file for one scope, table by table in a fixed order.
#include "config/render.h"

#include "base/strings.h"
#include "config/render_parts.h"

namespace kestrune::config {
namespace detail {

Config projectScopedConfigForRender(const Config& cfg) {
  if (cfg.provider_sources.empty()) return cfg;
  Config out = cfg;
  out.providers.clear();
  for (const ProviderEntry& p : cfg.providers) {
    auto it = cfg.provider_sources.find(std::string(strings::TrimSpace(p.name)));
    // Only entries recorded as "user" are dropped; one without a recorded source stays.
    if (it == cfg.provider_sources.end() || it->second != "user") out.providers.push_back(p);
  }
  // The hidden project entries go last, so the order can differ from that of the project file.
  out.providers.insert(out.providers.end(), cfg.shadowed_project_providers.begin(),
                       cfg.shadowed_project_providers.end());
  return out;
}

}  // namespace detail

std::string RenderTOMLForScope(const Config* cfg_in, std::string_view scope_in) {
  const std::string_view scope = scope_in == "user" || scope_in == "project" ? scope_in : "full";
  const Config d = Default();
  // The project filter runs before the comparisons below, so they see the provider list without
  // the user file's entries.
  const Config cfg = !cfg_in ? Default() : scope == "project" ? detail::projectScopedConfigForRender(*cfg_in) : *cfg_in;
  const detail::RenderInput in{cfg, d, scope};
  const bool project = in.project();

  std::string out;
  // This only saves reallocations; longer text still fits.
  out.reserve(16 * 1024);
  detail::renderHeader(out, in);
  // In a project file, a section equal to the built-in defaults is left out. The other scopes
  // write it regardless, so the comparison matters for "project" alone.
  if (!project || cfg.ui != d.ui) detail::renderUI(out, in);
  if (!project) {
    detail::renderKnowledge(out, cfg);
    detail::renderDesktop(out, cfg);
    detail::renderNotifications(out, cfg);
  }
  if (!project || cfg.network != d.network) detail::renderNetwork(out, cfg);
  if (!project || cfg.environment != d.environment) detail::renderEnvironmentConfig(out, cfg.environment);
  // Called for every scope; in carries the scope and defaults along with the settings.
  detail::renderAgent(out, in);
  if (!project || cfg.providers != d.providers) detail::renderProviders(out, cfg);
  detail::renderTools(out, cfg);
  detail::renderLSPConfig(out, cfg.lsp);
  detail::renderSkillsToSandbox(out, cfg);
  if (!project || cfg.bot != d.bot) detail::renderBot(out, cfg.bot);
  detail::renderPlugins(out, cfg.plugins);
  return out;
}

}  // namespace kestrune::config
