// The settings write path (settings_writes.h). The locks, outermost first: a scope's
// write stripe (the typed mutations), the settings write lock, the appearance gate's
// lease (released before the gate returns), the App lock for reading (bot settings
// only, to the end), the user file's configuration lock; the rebuild of the active
// tab follows once that lock is let go. Each is recorded with the lock-rank check,
// so a path that takes them the other way round stops a debug build at once. The
// appearance gate and the open change's token it reads are the appearance page's
// (desktop_appearance_page.h); the fence's retry is paced by the settings clock.
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "base/strings.h"
#include "base/timeutil.h"
#include "config/accessors.h"
#include "config/credentials.h"
#include "config/lock.h"
#include "config/roots.h"
#include "config/save.h"
#include "control/session_api.h"
#include "desktop/core/lock_order.h"
#include "desktop/settings/appearance_journal.h"
#include "desktop/settings/bot_access.h"
#include "desktop/settings/desktop_appearance_page.h"
#include "desktop/settings/settings_scope.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/settings/workspace_files.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tabs_file.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {


Error SettingsWriteNoUserConfig() {
  return Error::New("cannot resolve user config directory");
}

}  // namespace

SettingsWrites::SettingsWrites(TabRegistry& registry, TabRebuildHost& host, Owners owners, Options options)
    : registry_(registry), host_(host), owners_(std::move(owners)), options_(std::move(options)) {}

int64_t SettingsWrites::MutationNowMillis() const {
  if (settings_mutation_clock_.now_millis) return settings_mutation_clock_.now_millis();
  return SystemClock().Now().UnixMilli();
}

Time SettingsWrites::MutationAuditNow() const {
  return settings_mutation_clock_.audit_now ? settings_mutation_clock_.audit_now() : SystemClock().Now();
}

Error SettingsWrites::RecoverSettingsAppearanceFenceWithRetry() {
  const int64_t deadline = MutationNowMillis() + 500;
  for (;;) {
    Error err = options_.appearance_page().RecoverDesktopAppearanceBeforeSettingsWriteLocked();
    if (!err.Is(kErrDesktopAppearanceTransitionActive) || MutationNowMillis() > deadline) return err;
    if (settings_mutation_clock_.pause) {
      settings_mutation_clock_.pause();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

Error SettingsWrites::WithSettingsWriterLocks(const AuthorizedSettingsScope& scope, const std::string& stripe_id,
                                              Error no_user_file,
                                              const std::function<Error(const std::string& path)>& op) {
  SettingsScopeWriteHold stripe(stripe_id);
  LockRankGuard write_rank(LockRank::kSettingsWrite);
  std::lock_guard write(settings_write_mu_);
  TRY(RecoverSettingsAppearanceFenceWithRetry());
  LockRankGuard tabs_rank(LockRank::kApp);
  auto tabs = registry_.LockForReading();
  TRY(RevalidateSettingsScopeLocked(scope));
  const std::string path = config::UserConfigPath();
  if (path.empty()) return no_user_file;
  LockRankGuard file_rank(LockRank::kConfigFile);
  return config::WithFileWriteLock(path, [&]() -> Error { return op(path); });
}

Error SettingsWrites::EnsureActiveTabRebuildAllowed(const i18n::Text& reason) {
  auto [tab, ctrl] = registry_.TabAndCtrlByID("");
  if (!tab) return options_.window() != nullptr ? Error::New("no active tab") : Error();
  if (ControllerHasActiveRuntimeWork(ctrl.get())) return RebuildControllerActiveWorkError(reason);
  return {};
}

Error SettingsWrites::EnsureLiveControllersRuntimeMutationAllowed(const i18n::Text& reason) {
  std::vector<std::shared_ptr<control::SessionAPI>> ctrls;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    for (const auto& [id, tab] : registry_.tabs())
      if (tab->ctrl) ctrls.push_back(tab->ctrl);
  }
  // Asked without the App lock: a controller answers under its own locks.
  for (const auto& ctrl : ctrls)
    if (ControllerHasActiveRuntimeWork(ctrl.get())) return RebuildControllerActiveWorkError(reason);
  return {};
}

Result<DesktopUserConfig> SettingsWrites::LoadDesktopUserConfigForView() {
  const std::string path = config::UserConfigPath();
  if (path.empty()) return Fail(SettingsWriteNoUserConfig());
  return LoadDesktopUserConfigAtRoot(path, owners_.workspace_files.ActiveWorkspaceRoot());
}

Result<DesktopUserConfig> SettingsWrites::LoadDesktopUserConfigForRead() {
  return LoadDesktopUserConfigForView();
}

Result<DesktopUserConfig> SettingsWrites::LoadDesktopUserConfigForMutationLockedAtRoot(std::string_view root) {
  return LoadDesktopUserConfigAtRoot(config::UserConfigPath(), root);
}

Error SettingsWrites::SaveDesktopUserConfig(const config::Config& cfg, const std::string& path) {
  if (settings_write_steps_.save) return settings_write_steps_.save(cfg, path);
  return config::SaveToLocked(cfg, path);
}

Error SettingsWrites::WithDesktopUserConfigFileLock(
    const std::function<Error(config::Config&, const std::string&)>& op) {
  const std::string path = config::UserConfigPath();
  if (path.empty()) return SettingsWriteNoUserConfig();
  // Before the file lock: finding the root may move the active tab onto its session.
  const std::string root = owners_.workspace_files.ActiveWorkspaceRoot();
  LockRankGuard rank(LockRank::kConfigFile);
  return config::WithFileWriteLock(path, [&]() -> Error {
    DesktopUserConfig loaded = TRY(LoadDesktopUserConfigForMutationLockedAtRoot(root));
    return op(loaded.config, loaded.path);
  });
}

Error SettingsWrites::WithSettingsWrite(const std::function<Error()>& op) {
  LockRankGuard rank(LockRank::kSettingsWrite);
  std::lock_guard lock(settings_write_mu_);
  TRY(options_.appearance_page().RecoverDesktopAppearanceBeforeSettingsWriteLocked());
  return op();
}

Error SettingsWrites::ApplyConfigOnly(const ConfigMutation& mutate) {
  return WithSettingsWrite([&] {
    return WithDesktopUserConfigFileLock([&](config::Config& cfg, const std::string& path) -> Error {
      TRY(mutate(cfg));
      return SaveDesktopUserConfig(cfg, path);
    });
  });
}

Error SettingsWrites::ApplyConfigChange(const ConfigMutation& mutate) { return ApplyConfigChange(mutate, nullptr); }

Error SettingsWrites::ApplyConfigChange(const ConfigMutation& mutate, const std::function<void()>& after_saved) {
  return WithSettingsWrite([&]() -> Error {
    TRY(EnsureActiveTabRebuildAllowed(i18n::text::kBusySubjectSettings));
    TRY(WithDesktopUserConfigFileLock([&](config::Config& cfg, const std::string& path) -> Error {
      TRY(mutate(cfg));
      return SaveDesktopUserConfig(cfg, path);
    }));
    if (after_saved) after_saved();
    return Rebuild();
  });
}

Error SettingsWrites::WithBotSettingsConfigLock(const AuthorizedSettingsScope* scope, bool save,
                                                const std::function<Error()>& precheck, const ConfigMutation& mutate,
                                                const std::vector<std::function<void()>>& follow_ups) {
  // Resolved before any lock: the loader below runs under the App lock and must not
  // take it a second time (a writer queued between the two would deadlock it).
  const std::string root = scope ? scope->workspace_root : owners_.workspace_files.ActiveWorkspaceRoot();
  return WithSettingsWrite([&]() -> Error {
    std::optional<LockRankGuard> tabs_rank;
    TabRegistry::ReadLock tabs;
    if (scope || precheck) {
      tabs_rank.emplace(LockRank::kApp);
      tabs = registry_.LockForReading();
      if (scope && (scope->student_mode || RevalidateSettingsScopeLocked(*scope))) return BotSettingsUnavailable();
    }
    if (precheck) TRY(precheck());
    const std::string path = config::UserConfigPath();
    if (path.empty()) return SettingsWriteNoUserConfig();
    {
      LockRankGuard file_rank(LockRank::kConfigFile);
      TRY(config::WithFileWriteLock(path, [&]() -> Error {
        DesktopUserConfig loaded = TRY(LoadDesktopUserConfigForMutationLockedAtRoot(root));
        TRY(mutate(loaded.config));
        if (!save) return {};
        return SaveDesktopUserConfig(loaded.config, loaded.path);
      }));
    }
    for (const auto& follow_up : follow_ups)
      if (follow_up) follow_up();
    return {};
  });
}

Result<std::string> SettingsWrites::SaveProviderCredential(std::string_view name, std::string_view value) {
  TRY(config::SetCredential(strings::TrimSpace(name), strings::TrimSpace(value)));
  return std::string();
}

bool SettingsWrites::SingleSurfaceLayoutEnabled() {
  auto loaded = LoadDesktopUserConfigForView();
  if (!loaded) return true;
  return SingleSurfaceLayoutStyle(config::DesktopLayoutStyle(loaded->config));
}

}  // namespace kestrune::desktop
