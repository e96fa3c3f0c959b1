// Editing the provider list of a loaded record and the model references that point
// at providers: default_model, agent.planner_model, agent.subagent_model and the
// values of agent.subagent_models. Providers are identified by their exact name.
// Each edit checks everything first and changes nothing on error; none touches a
// file (save with EditSettingsFile, config/save.h).
//
//   TRY(EditSettingsFile(path, [&](Config& cfg) { return RemoveProvider(cfg, "old"); }));
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kestrune::config {

// The trimmed reference when some provider resolves it (config/providers.h), else
// "set default: no such model %q (configured: %s)".
Error SetDefaultModel(Config& cfg, std::string_view ref);
// "" clears agent.planner_model; otherwise the name, untrimmed, must be a provider's.
Error SetPlannerModel(Config& cfg, std::string_view provider);
// The effort normalised; auto and off clear it.
Error SetProviderEffort(Config& cfg, std::string_view provider, std::string_view effort);
// thinking trimmed and lower-cased, not checked.
Error SetProviderThinking(Config& cfg, std::string_view provider, std::string_view value);

// The entry (effort fields normalised, then validated) in place of the one of the
// same name, else appended.
Error UpsertProvider(Config& cfg, ProviderEntry entry);
// Removes the provider and points every reference to it at the first other
// configured provider with a model; fails when default_model names it and there is
// none.
Error RemoveProvider(Config& cfg, std::string_view name);

// Whether ref (trimmed) is the provider name (trimmed) or starts with it and "/".
bool ModelRefsProvider(std::string_view ref, std::string_view provider);

namespace detail {

// name, kind, base_url and a model are required ("provider %q: kind is required").
Error validateProvider(const ProviderEntry& entry);
bool providerHasAnyModel(const ProviderEntry& entry);
// The name of the first provider other than removed that is configured and has a
// model, or "".
std::string providerRemovalFallback(const Config& cfg, std::string_view removed);
bool modelRefTargetsProvider(const Config& cfg, std::string_view ref, std::string_view provider);

}  // namespace detail
}  // namespace kestrune::config
