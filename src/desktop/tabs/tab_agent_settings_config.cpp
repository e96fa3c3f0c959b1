// The effort chosen while no tab is open: written into the user configuration for
// the provider of the default model, so that the next tab starts with it.
#include <algorithm>

#include "config/effort.h"
#include "config/pricing.h"
#include "config/provider_edits.h"
#include "config/providers.h"
#include "desktop/core/user_config_writes.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

// The providers an effort change applies to: the entry itself, and for the official
// DeepSeek service also its sibling entries of the same service, which the user
// sees as one provider.
std::vector<std::string> ProviderEffortTargetNames(const config::Config& cfg,
                                                   const config::ProviderEntry& entry) {
  std::vector<std::string> names{entry.name};
  const std::string kind = config::detail::officialProviderKind(&entry);
  if (kind != "deepseek") return names;
  for (const char* name : {"deepseek", "deepseek-flash", "deepseek-pro"}) {
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    const config::ProviderEntry* p = config::Provider(cfg, name);
    if (p && config::detail::officialProviderKind(p) == kind) names.push_back(name);
  }
  return names;
}

Error ApplyProviderEffortConfig(config::Config& cfg, const config::ProviderEntry& entry,
                                std::string_view level) {
  if (!config::Provider(cfg, entry.name)) TRY(config::UpsertProvider(cfg, entry));
  if (entry.kind == "anthropic" && !level.empty() && entry.thinking.empty())
    TRY(config::SetProviderThinking(cfg, entry.name, "adaptive"));
  for (const std::string& name : ProviderEffortTargetNames(cfg, entry))
    TRY(config::SetProviderEffort(cfg, name, level));
  return {};
}

}  // namespace

Error TabAgentSettings::SetEffortWithoutTab(std::string_view typed) {
  auto entry = CurrentProviderEntryForTab("");
  if (!entry) return entry.error();
  auto level = config::NormalizeEffort(&*entry, typed);
  if (!level) return level.error();
  return options_.writes().ApplyConfigOnly(
      [&](config::Config& cfg) { return ApplyProviderEffortConfig(cfg, *entry, *level); });
}

}  // namespace kestrune::desktop
