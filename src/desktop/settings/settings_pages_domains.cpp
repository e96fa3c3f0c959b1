// The settings pages' summary and domain views. Neither takes a settings lock: the
// user file is read once, safely, and the scope is confirmed last, so an answer is
// only given while the active tab, its student mode and its workspace are those the
// request began with.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/strings.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/providers.h"
#include "control/session_api.h"
#include "desktop/core/lock_order.h"
#include "desktop/settings/settings_domains.h"
#include "desktop/settings/settings_pages.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"

namespace kestrune::desktop {

SettingsPages::SettingsPages(SettingsWrites& writes, TabRegistry& registry, Options options)
    : writes_(writes), registry_(registry), options_(std::move(options)) {}

Error SettingsPages::RevalidateSettingsRead(const AuthorizedSettingsScope& scope) const {
  if (settings_read_before_revalidate_) settings_read_before_revalidate_();
  return writes_.RevalidateSettingsScope(scope);
}

Result<SettingsSummaryView> SettingsPages::SettingsSummary(const SettingsScope& requested) {
  AuthorizedSettingsScope scope = TRY(writes_.AuthorizeSettingsScope(requested));
  if (scope.kind != "global") return Fail(SettingsScopeUnavailable());
  SettingsDomainState state = TRY(LoadSettingsDomainState());
  std::vector<std::string> domains = SettingsReadableDomains(scope);
  TRY(RevalidateSettingsRead(scope));
  return SettingsSummaryView{scope.id, std::move(state.revision), scope.student_mode, std::move(domains)};
}

Result<SettingsDomainView> SettingsPages::SettingsDomain(const SettingsScope& requested, std::string_view domain) {
  AuthorizedSettingsScope scope = TRY(writes_.AuthorizeSettingsScope(requested));
  if (scope.kind != "global") return Fail(SettingsScopeUnavailable());
  auto page = SettingsDomainPages().find(std::string(domain));
  if (page == SettingsDomainPages().end()) return Fail(kErrSettingsLocationNotAuthorized);
  AuthorizedSettingsLocation location = TRY(AuthorizeSettingsLocation(page->second, "", "read", scope));
  SettingsDomainState state = TRY(LoadSettingsDomainState());
  if (domain == "models" && SettingsProjectionIncludes(location, "current-session-model")) {
    state.current_session_model = TRY(SettingsSessionModelSnapshot(scope));
  }
  SettingsDomainView view =
      BuildSettingsDomainView(domain, state.cfg, state.revision, state.current_session_model, scope, location);
  TRY(RevalidateSettingsRead(scope));
  // The general page turns the window to the language of this answer.
  if (domain == "general" && options_.follow_desktop_language)
    options_.follow_desktop_language(config::DesktopLanguage(state.cfg), false);
  return view;
}

Result<SettingsCurrentSessionModelView> SettingsPages::SettingsSessionModelSnapshot(
    const AuthorizedSettingsScope& scope) {
  std::shared_ptr<WorkspaceTab> tab;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    TRY(writes_.RevalidateSettingsScopeLocked(scope));
    tab = registry_.TabByIDLocked("");
  }
  if (!tab) return Fail(SettingsScopeUnavailable());
  // The controller lock keeps the tab's controller in place while its label and
  // model are read; the App lock is taken inside it, as everywhere.
  LockRankGuard tab_rank(LockRank::kTabController);
  std::shared_lock tab_hold(tab->controller_mu);
  std::string model, label, root;
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    if (writes_.RevalidateSettingsScopeLocked(scope) || registry_.TabByIDLocked("") != tab)
      return Fail(SettingsScopeUnavailable());
    model = strings::Trimmed(tab->settings.model);
    label = strings::Trimmed(tab->label);
    ctrl = tab->ctrl;
    root = tab->place.workspace_root;
  }
  if (ctrl) {
    if (std::string own = strings::Trimmed(ctrl->Label()); !own.empty()) label = std::move(own);
  }
  std::string ref = model.empty() ? label : model;
  // A tab without a model or label has nothing to resolve; a load failure leaves the
  // reference as the tab names it.
  if (Result<config::Config> cfg = ref.empty() ? Fail(Error()) : config::LoadForRoot(root); cfg) {
    if (std::optional<config::ProviderEntry> entry = config::ResolveModel(*cfg, ref)) {
      ref = entry->name + "/" + entry->model;
    }
  }
  TRY(writes_.RevalidateSettingsScope(scope));
  return SettingsCurrentSessionModelView{std::move(ref), std::move(label)};
}

}  // namespace kestrune::desktop
