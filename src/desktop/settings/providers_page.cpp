// The providers page: saving a provider, listing a service's models, adding the
// official provider and the curated presets, and setting or clearing keys. Entries
// live in the user settings file, keys in the credential store under the provider's
// variable; a provider counts as added once its name is in the access list.
#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "config/credentials.h"
#include "config/migrations.h"
#include "config/model_list.h"
#include "config/presets.h"
#include "config/provider_edits.h"
#include "config/roots.h"
#include "config/save.h"
#include "desktop/core/lock_order.h"
#include "desktop/settings/desktop_appearance_page.h"
#include "desktop/settings/provider_view.h"
#include "desktop/settings/providers_page.h"
#include "desktop/settings/settings_view.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/settings/workspace_files.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "event/event.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "provider/openai/model_fetch.h"

namespace kestrune::desktop {

namespace {

// Carries out the providers page's actions on the user settings, the credential store and a
// service's model list. Saves and additions edit the config inside ApplyConfigChange, while
// setting or clearing a key takes the settings write mutex itself, so that the credential change
// and the rebuild happen under one lock. The busy-tab check comes before a key is stored or
// removed, so a refusal there leaves the credential store untouched. A fetch changes no settings
// and uses only fetch_mu_, briefly, to copy its timeout.
const config::ProviderEntry* ProviderNamed(const config::Config& cfg, std::string_view name) {
  for (const auto& p : cfg.providers)
    if (p.name == name) return &p;
  return nullptr;
}

std::vector<std::string> EntryNames(const std::vector<config::ProviderEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(std::string(strings::TrimSpace(e.name)));
  return names;
}

// Serves two opposite checks: adding a preset refuses when the result has names, resetting one
// refuses when it is empty.
std::vector<std::string> ExistingProviderNames(const config::Config& cfg,
                                               const std::vector<config::ProviderEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string name(strings::TrimSpace(e.name));
    if (!name.empty() && ProviderNamed(cfg, name)) out.push_back(std::move(name));
  }
  return out;
}

Error ProviderPresetAlreadyAddedError(std::string_view id, const std::vector<std::string>& names) {
  return Errorf(
      "provider preset %q cannot be added because provider name(s) already exist: %s; edit, rename, or remove "
      "the existing provider before adding it again",
      id, strings::Join(names, ", "));
}

Error ProviderPresetNoExistingProviderError(std::string_view id) {
  return Errorf("provider preset %q cannot be reset because no same-name provider exists; add the preset instead",
                id);
}

Result<config::ProviderPreset> PresetWithEntries(std::string_view id) {
  auto [preset, found] = config::CuratedProviderPreset(id);
  if (!found) return Fail(Errorf("unknown provider preset %q", id));
  // Lets the callers count on at least one entry, so an addition or a reset cannot succeed without
  // writing anything.
  if (preset.entries.empty()) return Fail(Errorf("provider preset %q has no provider entries", preset.id));
  return preset;
}

Error UpsertEntriesWithAccess(config::Config& cfg, const std::vector<config::ProviderEntry>& entries) {
  // All entries go in before any access is granted; the first refused entry returns with the
  // access list unchanged.
  for (const auto& e : entries) TRY(config::UpsertProvider(cfg, e));
  AddProviderAccess(cfg, EntryNames(entries));
  return {};
}

bool IsOfficialBuiltInProvider(const config::ProviderEntry& entry) {
  return !OfficialProviderKindFromEntry(entry).empty();
}

// An entry may name its models in the list or in the single model field; either is enough.
bool ProviderHasModel(const config::ProviderEntry& p) { return !p.models.empty() || !p.model.empty(); }

Error NoKeyVariable() { return Error::New("this provider has no api_key_env set"); }

}  // namespace

std::set<std::string> ProvidersPage::ReservedProviderKeyNames() {
  auto loaded = writes_.LoadDesktopUserConfigForRead();
  // When the user settings cannot be read, the built-in bot names stay reserved, so the check is
  // never made against an empty set.
  return ReservedBotCredentialNames(loaded ? loaded->config.bot : config::Default().bot);
}

Error ProvidersPage::SaveProvider(const ProviderView& view) {
  return writes_.ApplyConfigChange([&](config::Config& cfg) -> Error {
    // ProviderNamed points into cfg.providers, which the upsert may change. ProviderEntryFromView
    // has already made its own copy by then, so the pointer is not used afterwards.
    TRY(config::UpsertProvider(cfg, ProviderEntryFromView(view, ProviderNamed(cfg, view.name))));
    AddProviderAccess(cfg, {std::string(strings::TrimSpace(view.name))});
    return {};
  });
}

void ProvidersPage::SetProviderModelFetchTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard lock(fetch_mu_);
  // Applies from the next fetch on; one already running has copied the earlier value.
  fetch_timeout_ = timeout;
}

Result<std::vector<std::string>> ProvidersPage::FetchProviderModels(const ProviderView& view) {
  // Built from the view and not from the settings, so the page can list the models of a provider
  // that has not been saved yet.
  config::ProviderEntry e;
  e.name = view.name;
  e.kind = view.kind;
  e.base_url = view.base_url;
  e.models_url = std::string(strings::TrimSpace(view.models_url));
  e.api_key_env = view.api_key_env;
  e.auth_header = view.auth_header;
  // Must come before the request is made from e, which takes its key from here. The active tab's
  // workspace decides where the key is looked up.
  e.ResolveAPIKeyForRoot(workspace_files_.ActiveWorkspaceRoot());
  // Nothing is sent yet: a missing address or key fails here first.
  provider::openai::ModelFetchRequest request = TRY(config::ModelFetchRequestFor(e));
  // The owners of a key come from the user's own file: a workspace's file never
  // makes its hosts the destination of a stored key.
  const config::Config user = LoadDesktopConfigSnapshotOrDefault(config::UserConfigPath());
  ProviderKeyRoute route = TRY(ProviderKeyRouteFor(user, view, ReservedBotCredentialNames(user.bot),
                                                   !strings::IsBlank(request.api_key)));
  // The entry above was given no headers, so the masked ones never reach the request; only the
  // route's resolved set does.
  request.headers = route.headers;
  // A key that may not travel has already ended the call with an error. This covers a view without
  // a key variable and a blank key.
  if (!route.send_key) request.api_key.clear();
  std::chrono::nanoseconds timeout;
  {
    // Held only for the copy, so that changing the timeout does not have to wait for a slow
    // service.
    std::lock_guard lock(fetch_mu_);
    timeout = fetch_timeout_;
  }
  CancelableContext ctx = WithTimeout(host_.BootContext(), timeout);
  auto ids = provider::openai::FetchModels(ctx.ctx, request);
  // Called before the result is looked at, so the timeout context is released on failure as well
  // as on success.
  ctx.cancel();
  // The service's refusal is kept in English for the log: said here in the reader's
  // language, with its forms.
  if (!ids) return Fail(i18n::SaidForPerson(ids.error()));
  // The same filter ProviderEntryFromView applies, so the page offers the models that a save would
  // keep.
  return ChatProviderModels(*ids);
}

Result<std::string> ProvidersPage::AddOfficialProviderAccess(std::string_view kind, std::string_view key) {
  // The loaded config is not used: the call is there so that unreadable settings stop the addition
  // before a key is stored.
  TRY(writes_.LoadDesktopUserConfigForRead());
  std::vector<config::ProviderEntry> entries = TRY(OfficialProviderTemplate(kind));
  TRY(writes_.EnsureActiveTabRebuildAllowed(i18n::text::kBusySubjectProviderAccess));
  // A blank key means "keep what is stored". A failure to store the key returns before the
  // settings are touched.
  if (!strings::IsBlank(key)) TRY(writes_.SaveProviderCredential(entries.front().api_key_env, key));
  TRY(writes_.ApplyConfigChange([&](config::Config& cfg) { return UpsertEntriesWithAccess(cfg, entries); }));
  return std::string();
}

Result<std::string> ProvidersPage::AddProviderPresetAccess(std::string_view id, std::string_view key) {
  config::ProviderPreset preset = TRY(PresetWithEntries(id));
  TRY(writes_.EnsureActiveTabRebuildAllowed(i18n::text::kBusySubjectProviderAccess));
  DesktopUserConfig loaded = TRY(writes_.LoadDesktopUserConfigForRead());
  // Checked before the key is stored, so that a refused preset cannot overwrite a credential
  // already in use.
  if (auto names = ExistingProviderNames(loaded.config, preset.entries); !names.empty())
    return Fail(ProviderPresetAlreadyAddedError(preset.id, names));
  std::string env(strings::TrimSpace(preset.key_env));
  // The preset's own variable wins; otherwise the first entry that names one supplies it. With a
  // blank preset variable and entries "", "A_KEY", "B_KEY", env becomes A_KEY.
  for (const auto& e : preset.entries)
    if (env.empty()) env = std::string(strings::TrimSpace(e.api_key_env));
  if (!strings::IsBlank(key) && !env.empty()) TRY(writes_.SaveProviderCredential(env, key));
  TRY(writes_.ApplyConfigChange([&](config::Config& cfg) -> Error {
    // Asked again on the config being edited, because a provider of the same name may have been
    // added since the read above.
    if (auto names = ExistingProviderNames(cfg, preset.entries); !names.empty())
      return ProviderPresetAlreadyAddedError(preset.id, names);
    return UpsertEntriesWithAccess(cfg, preset.entries);
  }));
  return std::string();
}

Error ProvidersPage::ResetProviderPresetAccess(std::string_view id) {
  config::ProviderPreset preset = TRY(PresetWithEntries(id));
  TRY(writes_.EnsureActiveTabRebuildAllowed(i18n::text::kBusySubjectProviderAccess));
  DesktopUserConfig loaded = TRY(writes_.LoadDesktopUserConfigForRead());
  // One existing name is enough. With entries x and y and only x present, the reset writes both,
  // while an addition would have refused because of x. No credential is touched.
  if (ExistingProviderNames(loaded.config, preset.entries).empty())
    return ProviderPresetNoExistingProviderError(preset.id);
  return writes_.ApplyConfigChange([&](config::Config& cfg) -> Error {
    if (ExistingProviderNames(cfg, preset.entries).empty())
      return ProviderPresetNoExistingProviderError(preset.id);
    return UpsertEntriesWithAccess(cfg, preset.entries);
  });
}

Error ProvidersPage::EnsureProviderAccessForKeyLocked(std::string_view name) {
  // Runs even for a blank name, and before the config is opened below, so the edit starts from
  // recovered settings.
  TRY(appearance_.RecoverDesktopAppearanceBeforeSettingsWriteLocked());
  const std::string env(strings::TrimSpace(name));
  if (env.empty()) return {};
  return writes_.WithDesktopUserConfigFileLock([&](config::Config& cfg, const std::string& path) -> Error {
    std::set<std::string> access = ProviderAccessSet(cfg.desktop.provider_access);
    bool changed = false;
    auto grant = [&](const std::string& access_name) {
      // access mirrors the list and is updated with it, so two providers that map to the same
      // official name add it only once.
      if (access_name.empty() || access.contains(access_name)) return;
      cfg.desktop.provider_access.push_back(access_name);
      access.insert(access_name);
      changed = true;
    };
    for (const auto& p : cfg.providers) {
      // A provider without a model is passed over, since access would offer nothing to select.
      if (strings::TrimSpace(p.api_key_env) != env || !ProviderHasModel(p)) continue;
      // Official entries are listed under their canonical name, which can differ from the entry's
      // own; others under their trimmed name.
      grant(IsOfficialBuiltInProvider(p) ? config::detail::canonicalDesktopOfficialProviderName(p.name)
                                         : std::string(strings::TrimSpace(p.name)));
    }
    // Nothing changed either because no usable provider reads this variable or because those that
    // do already have access. In the first case the template supplies the entries. If the grants
    // then add nothing, the return below skips the save and the upserts are not written.
    if (!changed && env == "DEEPSEEK_API_KEY") {
      std::vector<config::ProviderEntry> entries = TRY(OfficialProviderTemplate("deepseek"));
      for (const auto& e : entries) TRY(config::UpsertProvider(cfg, e));
      for (const auto& e : entries) grant(e.name);
    }
    if (!changed) return {};
    return writes_.SaveDesktopUserConfig(cfg, path);
  });
}

Result<std::string> ProvidersPage::SetProviderKey(std::string_view name, std::string_view key) {
  if (strings::IsBlank(name)) return Fail(NoKeyVariable());
  TRY(CheckProviderKeyVariable(name, ReservedProviderKeyNames()));
  // Held to the end, rollback included: two changes of one key cannot interleave, so
  // a rollback never puts back a key that the other change has just stored.
  LockRankGuard rank(LockRank::kSettingsWrite);
  std::lock_guard lock(writes_.SettingsWriteMutex());
  TRY(writes_.EnsureActiveTabRebuildAllowed(i18n::text::kBusySubjectProviderKey));
  // Must be taken before the save, which replaces the value. If key A was stored and a rebuild
  // with B fails, Restore brings A back.
  const config::CredentialSnapshot snapshot = config::SnapshotCredential(strings::TrimSpace(name));
  TRY(writes_.SaveProviderCredential(name, key));
  auto rolled_back = [&](const Error& err) -> Error {
    // The first error stays the wrapped one, so callers can still recognise it; a failed restore
    // is only added to its text.
    if (Error restore = snapshot.Restore()) return Errorf("%w (credential rollback failed: %v)", err, restore);
    return err;
  };
  if (Error err = EnsureProviderAccessForKeyLocked(name)) return Fail(rolled_back(err));
  // Last, so the rebuilt tab sees both the new key and the access just granted.
  if (Error err = writes_.Rebuild()) return Fail(rolled_back(err));
  return std::string();
}

Error ProvidersPage::ClearProviderKey(std::string_view name) {
  if (strings::IsBlank(name)) return NoKeyVariable();
  TRY(CheckProviderKeyVariable(name, ReservedProviderKeyNames()));
  LockRankGuard rank(LockRank::kSettingsWrite);
  std::lock_guard lock(writes_.SettingsWriteMutex());
  TRY(writes_.EnsureActiveTabRebuildAllowed(i18n::text::kBusySubjectProviderKey));
  // The access list is left alone, so the provider still counts as added, only without its key.
  // Unlike in SetProviderKey there is no snapshot: a failed rebuild is reported and the key stays
  // removed.
  TRY(config::RemoveCredential(strings::TrimSpace(name)));
  return writes_.Rebuild();
}

}  // namespace kestrune::desktop
