// What a tab's configuration offers: the models it may switch to, the provider entry
// its model resolves to and the effort levels that entry accepts.
#include <string>

#include "base/format.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/effort.h"
#include "config/load.h"
#include "config/migrations.h"
#include "config/providers.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_settings.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

using json::Field;

constexpr auto kModelInfoFields =
    json::Fields(Field{"ref", &ModelInfo::ref}, Field{"provider", &ModelInfo::provider},
                 Field{"model", &ModelInfo::model}, Field{"current", &ModelInfo::current});

// The page reads the key "default", a reserved word in C++, so the member behind it is
// default_level.
constexpr auto kEffortInfoFields =
    json::Fields(Field{"supported", &EffortInfo::supported}, Field{"current", &EffortInfo::current},
                 Field{"default", &EffortInfo::default_level}, Field{"levels", &EffortInfo::levels});

}  // namespace

KESTRUNE_WIRE_RECORD(ModelInfo, kModelInfoFields, "ModelInfo");
KESTRUNE_WIRE_RECORD(EffortInfo, kEffortInfoFields, "EffortInfo");

Json ToJson(const ModelInfo& m) {
  return json::Encoded(m, kModelInfoFields);
}

Json ToJson(const EffortInfo& e) {
  return json::Encoded(e, kEffortInfoFields);
}

// Copies the tab's model and root under the App lock and loads the configuration only after
// releasing it, so file work never holds up the registry. Without a tab both stay empty, and the
// list comes from the configuration of the empty root with no saved model.
std::vector<ModelInfo> TabAgentSettings::ModelsForTab(std::string_view tab_id) {
  std::string model, root;
  if (auto tab = registry_.TabByID(tab_id)) {
    auto lock = registry_.LockForReading();
    model = tab->settings.model;
    root = tab->place.workspace_root;
  }
  auto cfg = config::LoadForRoot(root);
  if (!cfg) return {};
  std::string current = model;
  // Brings the saved reference into the "provider/model" form built for each row below, or the
  // comparison could miss it: an entry named "p" with model "m" gives "p/m". One that does not
  // resolve stays as saved, so possibly no row is marked current.
  if (auto entry = config::ResolveModel(*cfg, model)) current = entry->name + "/" + entry->model;
  std::set<std::string> access = config::detail::desktopProviderAccessMap(*cfg);
  std::vector<ModelInfo> out;
  for (const config::ProviderEntry& p : cfg->providers) {
    // An empty access set means no restriction, not that every provider is barred.
    if (!access.empty() && !access.contains(std::string(strings::TrimSpace(p.name)))) continue;
    if (!p.Configured()) continue;
    for (const std::string& m : p.ChatModelList()) {
      std::string ref = p.name + "/" + m;
      out.push_back(ModelInfo{ref, p.name, m, ref == current});
    }
  }
  return out;
}

Result<config::ProviderEntry> TabAgentSettings::CurrentProviderEntryForTab(std::string_view tab_id) {
  auto tab = registry_.TabByID(tab_id);
  // Runs before the read lock is taken, so the settings copied below are those the reconciling
  // leaves behind.
  if (tab) owners_.bindings.ReconcileTabWithPinnedSessionMeta(tab.get());
  std::optional<std::string> effort;
  std::string model, root;
  if (tab) {
    auto lock = registry_.LockForReading();
    effort = tab->settings.effort;
    model = tab->settings.model;
    root = tab->place.workspace_root;
  }
  config::Config cfg = TRY(config::LoadForRoot(root));
  std::string ref(strings::TrimSpace(model));
  if (ref.empty()) ref = cfg.default_model;
  config::NormalizeLegacyMimoCustomProvidersForRefs(cfg, {ref});
  // The fallback may settle on another reference than the one asked for, so pick.ref is what gets
  // resolved from here on.
  config::ModelFallback pick = config::ResolveModelWithFallback(cfg, ref);
  if (!pick.found) return Fail(i18n::SayError(i18n::text::kErrUnknownModelFmt, ref));
  auto entry = config::ResolveModel(cfg, pick.ref);
  if (!entry) return Fail(i18n::SayError(i18n::text::kErrUnknownModelFmt, pick.ref));
  // An unset effort keeps the provider's configured one, while a set but empty string still
  // replaces it. Only this call's loaded configuration is touched; nothing is saved.
  if (effort) entry->effort = *effort;
  return *entry;
}

EffortInfo TabAgentSettings::EffortForTab(std::string_view tab_id) {
  EffortInfo out;
  auto entry = CurrentProviderEntryForTab(tab_id);
  if (!entry) return out;
  config::EffortCapability cap = config::EffortCapabilityForEntry(&*entry);
  out.default_level = cap.default_level;
  // The default level is already filled in here, but supported, current and levels keep their
  // initial values, as they all do when no entry resolves.
  if (!cap.configurable) return out;
  out.supported = true;
  out.current = config::EffortDisplay(&*entry);
  out.levels = cap.levels;
  return out;
}

}  // namespace kestrune::desktop
