// The settings scopes and the one write path of the user configuration: the check of
// a settings scope against the active tab, every writer's locks in their one order
// (the settings write lock, which this holds, comes after a scope's stripe and
// before the appearance gate, the App lock and the user file's lock), the merged
// loads, the save through the steps a test may replace, the rebuild of the active tab
// after a change its session must see, a provider's removal, and the settings views.
//
//   SettingsWrites& writes = app.settings().writes();
//   TRY(writes.ApplyConfigChange([&](config::Config& cfg) { return AddRule(cfg, rule); }));
//   Json view = writes.Settings();            // what the settings pages show
//   writes.AddMethods(methods);               // "Settings", "DesktopStartupSettings"
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/core/user_config_writes.h"
#include "i18n/shown.h"
#include "platform/shell/bridge.h"

namespace kestrune {
class Time;
}  // namespace kestrune
namespace kestrune::config {
struct Config;
}  // namespace kestrune::config

namespace kestrune::shell {
class Window;
}  // namespace kestrune::shell

namespace kestrune::desktop {

class AppearanceRecovery;
struct AuthorizedSettingsScope;
class LegacyBotSection;
class DesktopAppearancePage;
struct DesktopUserConfig;
class SessionBindings;
class SessionsService;
class TabAgentSettings;
class TabControllerBuilds;
class TabEventRoute;
class TabSnapshots;
class WorkspaceFiles;
struct SettingsScope;
struct SettingsScopeTabFacts;
class TabRebuildHost;
class TabRegistry;
struct WorkspaceTab;

class SettingsWrites final : public UserConfigWrites {
 public:
  // The owners a write and the rebuild of the active tab reach: the active workspace
  // root, the tab's notices, the snapshots, the builds and leases, the bindings, the
  // shared hosts, the session directories, the route a rebuilt controller's events
  // take and the appearance service the views ask first. All must outlive it.
  struct Owners {
    WorkspaceFiles& workspace_files;
    TabAgentSettings& tab_agent_settings;
    TabSnapshots& snapshots;
    TabControllerBuilds& builds;
    SessionBindings& bindings;
    SessionsService& sessions;
    TabEventRoute& route;
    std::shared_ptr<AppearanceRecovery> appearance;
  };
  struct Options {
    // Lets the tab's shared MCP host go, under the App lock (a provider's removal
    // moving the tab off it).
    std::function<void(WorkspaceTab&)> release_tab_shared_host_locked;
    // The window; none before the shell starts, and then nothing is rebuilt.
    std::function<shell::Window*()> window;
    // The appearance gate, made after the writes since it shares their lock, and the
    // bot pages the views project, which the App makes last.
    std::function<DesktopAppearancePage&()> appearance_page;
    std::function<LegacyBotSection&()> bot_pages;
    // Told the desktop language each read of the start-up settings found, which the
    // page takes as the window's (SettingsSetters::FollowDesktopLanguage); may be empty.
    std::function<void(std::string_view)> follow_desktop_language;
  };
  // registry's mutex is the App lock, and host is the App's rebuild host of the
  // active tab's rebuild. Both must outlive it.
  SettingsWrites(TabRegistry& registry, TabRebuildHost& host, Owners owners, Options options);
  SettingsWrites(const SettingsWrites&) = delete;
  SettingsWrites& operator=(const SettingsWrites&) = delete;

  // Settings scopes (settings_writes_scope.cpp). Authorise checks the requested scope
  // against the active tab, copying the tab's facts under the App read lock and
  // examining the file system without it; Revalidate confirms that the active tab,
  // its student mode and what its root resolves to are still those the scope was
  // given, taking the App read lock (the Locked form expects the caller to hold it).
  // Every refusal is kErrSettingsScopeUnavailable.
  Result<AuthorizedSettingsScope> AuthorizeSettingsScope(const SettingsScope& requested) const;
  Error RevalidateSettingsScope(const AuthorizedSettingsScope& scope) const;
  Error RevalidateSettingsScopeLocked(const AuthorizedSettingsScope& scope) const;
  // The active tab's facts for a settings scope; none without one or while it is
  // removed. The caller holds the App lock.
  std::optional<SettingsScopeTabFacts> SettingsScopeTabFactsLocked() const;

  // Waits up to 500 ms, in 2 ms steps, for an open appearance transition to end; the
  // caller holds the settings write lock.
  Error RecoverSettingsAppearanceFenceWithRetry();
  // Every settings writer's locks in their one order: the stripe of stripe_id, the
  // settings write lock, the appearance fence, the App read lock with the scope checked
  // again under it, and the user file's write lock, under which op runs with the file's
  // path. no_user_file is the answer when there is no user configuration file.
  Error WithSettingsWriterLocks(const AuthorizedSettingsScope& scope, const std::string& stripe_id,
                                Error no_user_file, const std::function<Error(const std::string& path)>& op);
  // The fence's clock and pause, and the audit's clock; for tests, set before use.
  struct SettingsMutationClock {
    std::function<int64_t()> now_millis;
    std::function<void()> pause;
    std::function<Time()> audit_now;
  };
  void SetSettingsMutationClock(SettingsMutationClock clock) { settings_mutation_clock_ = std::move(clock); }
  // That clock's readings, the system clock's where a test set none.
  int64_t MutationNowMillis() const;
  Time MutationAuditNow() const;

  // The one write path of the settings (settings_writes.cpp). Every write holds
  // the settings write lock throughout and passes the appearance gate first; the
  // user file is loaded, changed and saved under its configuration file lock, which
  // comes after the App lock wherever both are held, and the active tab is rebuilt
  // only after that lock is let go. The workspace root a load merges is resolved
  // before the file lock, so nothing inside it looks the active tab up.
  // Refused while the active tab's controller works; saves, then rebuilds the active
  // tab (the file stays saved when the rebuild fails). A mutate error writes nothing.
  Error ApplyConfigChange(const ConfigMutation& mutate);
  // The same, with after_saved run once the file lock is let go and before the rebuild.
  Error ApplyConfigChange(const ConfigMutation& mutate, const std::function<void()>& after_saved);
  // Saves without a work check or a rebuild: settings no running session reads.
  Error ApplyConfigOnly(const ConfigMutation& mutate) override;
  // Runs op under the settings write lock once the appearance gate let it through;
  // every writer of the user configuration starts here.
  Error WithSettingsWrite(const std::function<Error()>& op);
  // The bot settings in the scope's workspace (the active one without a scope). With
  // a scope or a precheck the App lock is held for reading to the end; a student scope
  // or one that no longer holds gives "bot settings unavailable". With save unset
  // the file is not written. The follow-ups run in order, still under the locks.
  // precheck, mutate and the follow-ups run inside that hold and must not take the
  // App lock again: a writer queued meanwhile would deadlock them.
  Error WithBotSettingsConfigLock(const AuthorizedSettingsScope* scope, bool save,
                                  const std::function<Error()>& precheck, const ConfigMutation& mutate,
                                  const std::vector<std::function<void()>>& follow_ups);
  // Loads the user configuration for editing under its file lock and runs op with it
  // and the path a save goes to; op saves.
  Error WithDesktopUserConfigFileLock(const std::function<Error(config::Config&, const std::string&)>& op);
  // The save of the user configuration under that lock, through the settings write
  // steps a test may replace.
  Error SaveDesktopUserConfig(const config::Config& cfg, const std::string& path);
  Error EnsureActiveTabRebuildAllowed(const i18n::Text& reason);
  // The same check over every tab's controller; a snapshot of their state.
  Error EnsureLiveControllersRuntimeMutationAllowed(const i18n::Text& reason);
  // The merged user configuration of the active workspace (settings_write.h); reads
  // take no settings lock. Never call them holding the App lock.
  Result<DesktopUserConfig> LoadDesktopUserConfigForView();
  Result<DesktopUserConfig> LoadDesktopUserConfigForRead();
  // Whether the layout keeps one tab surface only; true when the user configuration
  // cannot be read.
  bool SingleSurfaceLayoutEnabled() override;
  // The same merge at a root the caller resolved before taking the file lock.
  Result<DesktopUserConfig> LoadDesktopUserConfigForMutationLockedAtRoot(std::string_view root);
  // Stores one credential (config::SetCredential: the owner-only credentials file,
  // never the process environment); the text is always empty.
  Result<std::string> SaveProviderCredential(std::string_view name, std::string_view value);
  // Replaces the active tab's controller with one built on the configuration now
  // saved, going on with the same conversation under a fresh system prompt. Nothing
  // happens before the window exists. When the build or the lease fails the tab is
  // left without a controller, its start-up error set and "agent:ready" announced
  // (settings_writes_config_rebuild.cpp).
  Error Rebuild();
  // Moves the open tabs off a provider that is deleted, or whose access is taken away
  // (access_only), under the settings write lock (settings_writes_provider_removal.cpp):
  // they go to a fallback model of another provider, their sessions saved first; a
  // busy tab on it refuses the whole operation before anything is written.
  Error RemoveProviderAndRetargetTabs(std::string_view name, bool access_only);

  // The steps that tests replace to inject faults into the write path.
  struct SettingsWriteSteps {
    std::function<Error(const config::Config&, const std::string& path)> save;
  };
  void SetSettingsWriteSteps(SettingsWriteSteps steps) { settings_write_steps_ = std::move(steps); }
  // The settings write lock, for writers of the user configuration built apart from
  // the App (the account's managed provider).
  std::mutex& SettingsWriteMutex() { return settings_write_mu_; }

  // The settings pages' view and the window's start-up view of the configuration
  // (settings_view.h, settings_writes_view.cpp); neither fails nor takes a settings lock.
  Json Settings();
  Json DesktopStartupSettings();

  // The settings view's bound methods, added to m (settings_writes_methods.cpp).
  void AddMethods(shell::Methods& m);

 private:
  // One removal of a provider (settings_writes_provider_removal.cpp).
  struct ProviderRemoval;
  // The rebuild of the active tab (settings_writes_config_rebuild.cpp).
  friend class ConfigRebuild;

  TabRegistry& registry_;
  TabRebuildHost& host_;
  Owners owners_;
  Options options_;
  // Held by every settings write for its whole run (settings_writes.cpp).
  std::mutex settings_write_mu_;
  SettingsWriteSteps settings_write_steps_;
  SettingsMutationClock settings_mutation_clock_;
};

}  // namespace kestrune::desktop
