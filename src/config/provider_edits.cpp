// Provider edits and the re-pointing of model references on removal.
#include "config/provider_edits.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "config/effort.h"
#include "config/providers.h"

namespace kestrune::config {
namespace {

using strings::TrimSpace;

// Lists every provider in file order, such as "a, b", for the "configured:" part of messages.
// Configured() is not asked, so entries without a key appear too.
std::string ProviderNames(const Config& cfg) {
  std::vector<std::string> names;
  for (const ProviderEntry& p : cfg.providers) names.push_back(p.name);
  return strings::Join(names, ", ");
}

}  // namespace

Error SetDefaultModel(Config& cfg, std::string_view ref_in) {
  const std::string ref(TrimSpace(ref_in));
  if (ref.empty()) return Error::New("set default: empty name");
  // The check uses the trimmed text, the same text that is stored, so a reference that passes here
  // is the one later lookups see.
  if (!ResolveModel(cfg, ref)) return Errorf("set default: no such model %q (configured: %s)", ref, ProviderNames(cfg));
  cfg.default_model = ref;
  return {};
}

Error SetPlannerModel(Config& cfg, std::string_view provider) {
  if (provider.empty()) {
    cfg.agent.planner_model.clear();
    return {};
  }
  if (!Provider(cfg, provider)) {
    return Errorf("set planner: no provider %q (configured: %s)", provider, ProviderNames(cfg));
  }
  cfg.agent.planner_model = std::string(provider);
  return {};
}

Error SetProviderEffort(Config& cfg, std::string_view provider, std::string_view effort) {
  ProviderEntry* p = Provider(cfg, provider);
  // The lookup gives a pointer into cfg.providers, so the assignment below edits the record
  // itself.
  if (!p) return Errorf("set provider effort: no provider %q", provider);
  p->effort = detail::normalizeStoredEffort(effort);
  return {};
}

Error SetProviderThinking(Config& cfg, std::string_view provider, std::string_view value) {
  ProviderEntry* p = Provider(cfg, provider);
  if (!p) return Errorf("set provider thinking: no provider %q", provider);
  p->thinking = strings::ToLower(TrimSpace(value));
  return {};
}

Error UpsertProvider(Config& cfg, ProviderEntry entry) {
  // The entry is this function's own copy, so normalising it and then failing validation leaves
  // cfg as it was.
  normalizeProviderEffortFields(entry);
  TRY(detail::validateProvider(entry));
  // The old entry is replaced whole, with no merging of fields, and keeps its place in the list.
  // The place matters because providerRemovalFallback takes the first match.
  if (ProviderEntry* p = Provider(cfg, entry.name)) {
    *p = std::move(entry);
  } else {
    cfg.providers.push_back(std::move(entry));
  }
  return {};
}

Error RemoveProvider(Config& cfg, std::string_view name_in) {
  const std::string name(TrimSpace(name_in));
  auto it = std::find_if(cfg.providers.begin(), cfg.providers.end(),
                         [&](const ProviderEntry& p) { return p.name == name; });
  if (it == cfg.providers.end()) return Errorf("remove provider: no provider %q", name);

  // Every decision is taken against the list as it is, before anything changes.
  auto targets = [&](const std::string& ref) { return detail::modelRefTargetsProvider(cfg, ref, name); };
  // These checks need the provider still in the list: a bare model id such as "m1" counts as a
  // reference only because it resolves to this provider, and after the erase it no longer would.
  const bool default_hit = targets(cfg.default_model);
  const bool planner_hit = targets(cfg.agent.planner_model);
  const bool subagent_hit = targets(cfg.agent.subagent_model);
  // Roles are noted by name and changed later, since erasing from the map inside this loop would
  // invalidate its iterator.
  std::vector<std::string> role_hits;
  for (const auto& [role, ref] : cfg.agent.subagent_models) {
    if (targets(ref)) role_hits.push_back(role);
  }
  const bool any = default_hit || planner_hit || subagent_hit || !role_hits.empty();
  const std::string fallback = any ? detail::providerRemovalFallback(cfg, name) : "";
  // Only default_model can block the removal, as it may not be left empty. The other references
  // are simply cleared when there is no fallback.
  if (default_hit && fallback.empty()) {
    return Errorf("remove provider: %q is referenced by default_model and no other configured provider exists", name);
  }

  cfg.providers.erase(it);
  // The fallback is a bare provider name and replaces the whole reference, so "a/m1" becomes "c"
  // and the model part is dropped.
  if (default_hit) cfg.default_model = fallback;
  if (planner_hit) cfg.agent.planner_model = fallback;
  if (subagent_hit) cfg.agent.subagent_model = fallback;
  for (const std::string& role : role_hits) {
    if (fallback.empty()) {
      cfg.agent.subagent_models.erase(role);
    } else {
      cfg.agent.subagent_models[role] = fallback;
    }
  }
  return {};
}

bool ModelRefsProvider(std::string_view ref_in, std::string_view provider_in) {
  const std::string_view ref = TrimSpace(ref_in);
  const std::string_view provider = TrimSpace(provider_in);
  if (ref.empty() || provider.empty()) return false;
  if (ref == provider) return true;
  // Only the first slash separates provider and model, so "a/b/c" refers to a with the model id
  // "b/c", while "ab/m" does not refer to a. Case counts.
  const size_t slash = ref.find('/');
  return slash != std::string_view::npos && ref.substr(0, slash) == provider;
}

namespace detail {

bool providerHasAnyModel(const ProviderEntry& entry) {
  if (!strings::IsBlank(entry.model)) return true;
  return std::any_of(entry.models.begin(), entry.models.end(), [](const std::string& m) { return !strings::IsBlank(m); });
}

Error validateProvider(const ProviderEntry& entry) {
  if (strings::IsBlank(entry.name)) return Error::New("provider: name is required");
  if (strings::IsBlank(entry.kind)) return Errorf("provider %q: kind is required", entry.name);
  if (strings::IsBlank(entry.base_url)) return Errorf("provider %q: base_url is required", entry.name);
  if (!providerHasAnyModel(entry)) return Errorf("provider %q: model is required", entry.name);
  return {};
}

std::string providerRemovalFallback(const Config& cfg, std::string_view removed) {
  for (const ProviderEntry& p : cfg.providers) {
    // An entry that Configured() turns down is passed over even when it has models, so references
    // do not move to a provider that cannot be used.
    if (p.name == removed || !p.Configured()) continue;
    if (!p.models.empty() || !p.model.empty()) return p.name;
  }
  return "";
}

bool modelRefTargetsProvider(const Config& cfg, std::string_view ref, std::string_view provider) {
  // The text is compared first because "a/not-listed" names provider a although it may not
  // resolve. Resolving then catches references that name only a model.
  if (ModelRefsProvider(ref, provider)) return true;
  const std::optional<ProviderEntry> resolved = ResolveModel(cfg, ref);
  return resolved && resolved->name == provider;
}

}  // namespace detail
}  // namespace kestrune::config
