/*
 * Checks and normalises settings values about models, providers, subagent depth and plan mode; the
 * functions keep no state.
 */
#include "desktop/settings_models.h"

#include <set>

#include "base/strings.h"
#include "config/provider_entry.h"
#include "config/providers.h"

namespace kestrune::desktop {

bool ModelProviderAccessAllowed(const config::Config& cfg, std::string_view provider) {
  std::set<std::string, std::less<>> added;
  for (const std::string& name : cfg.desktop.provider_access) {
    std::string_view trimmed = strings::TrimSpace(name);
    if (!trimmed.empty()) added.emplace(trimmed);
  }
  // A list that is empty or holds only blanks allows every provider. Names are compared trimmed
  // but case-sensitively.
  return added.empty() || added.contains(strings::TrimSpace(provider));
}

Result<std::string> SelectableDesktopModelRef(const config::Config& cfg, std::string_view ref) {
  std::optional<config::ProviderEntry> entry = config::ResolveModel(cfg, ref);
  if (!entry) return Fail(Errorf("unknown model %q", ref));
  // Access is checked before the key, so a provider that lacks both is reported as not added.
  if (!ModelProviderAccessAllowed(cfg, entry->name))
    return Fail(Errorf("model %q is not available because provider %q is not added", ref, entry->name));
  if (!entry->Configured())
    return Fail(Errorf("model %q is not available because provider %q has no key", ref, entry->name));
  // The resolved provider and model are returned, not the text of ref.
  return entry->name + "/" + entry->model;
}

// Only 1 stays 1; 0, negative and larger depths all become 2.
int64_t DesktopMaxSubagentDepth(int64_t depth) { return depth == 1 ? 1 : 2; }

std::string DesktopAutoPlanMode(std::string_view value) {
  std::string mode = strings::ToLower(strings::TrimSpace(value));
  // " Ask " gives "on"; an empty or unknown value gives "off".
  return mode == "on" || mode == "ask" ? "on" : "off";
}

// Drops blank items but keeps order and duplicates.
std::vector<std::string> TrimList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string_view trimmed = strings::TrimSpace(item);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace kestrune::desktop
