// The settings area of the desktop as the App composes it, without the App: the tab
// owners (tabs/tab_owners_test_util.h) with the workspace files over their registry,
// the window's controls and the settings area, each handed what its constructor
// takes (SettingsOver), and the tab owners writing through the settings' own write path
// and building with the program's skill profiles. The owners above the settings are
// stand-ins: a bot section that grants no bot settings, no usage overview, and no
// single-surface tab policy to apply.
//
//   SettingsOwners owners({.appearance = std::make_shared<DesktopAppearanceService>()});
//   owners.tab_steps().AddTab(tab);
//   owners.settings().writes().AuthorizeSettingsScope(scope);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "desktop/core/services.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/settings/bot_access.h"
#include "desktop/settings/desktop_appearance_page.h"
#include "desktop/settings/extensions_pages.h"
#include "desktop/settings/mcp_servers_page.h"
#include "desktop/settings/providers_page.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_overview_page.h"
#include "desktop/settings/settings_pages.h"
#include "desktop/settings/settings_setters.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/settings/skill_profiles.h"
#include "desktop/settings/workspace_files.h"
#include "desktop/settings/workspace_files_scope.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/window_controls.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop::testing {

// The appearance of a desktop whose appearance never changes: nothing to recover.
class SteadyAppearance final : public AppearanceRecovery {
 public:
  Error EnsureStartupRecovery() override { return {}; }
  Error RecoverLocked(const std::string&) override { return {}; }
};

// The bot pages of a desktop without them: no bot settings are granted, and the
// older views carry no bot section.
class NoBotSection final : public LegacyBotSection {
 public:
  Result<BotSettingsAuthority> AuthorizeStandardBotSettingsAccess() const override {
    return Fail(kErrBotSettingsUnavailable);
  }
  Json ProjectLegacyBotSettings(const BotSettingsAuthority&, bool, const config::BotConfig&,
                                config::CredentialResolver*) const override {
    return Json();
  }
};

// The settings area over tab owners, as the App makes it: the workspace files over the
// owners' registry, the window's controls and the settings area, each handed what its
// constructor takes. The owners it is made over hand the settings' write path, the
// workspace files' way to show a path and (where the App's tab ends are theirs) the
// overview page's fence to the tab owners. The owners above the settings are
// stand-ins: a bot section that grants no bot settings, no usage overview, and no
// single-surface tab policy to apply unless the owners' closing of tabs is handed in.
class SettingsOver {
 public:
  // owners outlives these; single_surface_policy applies the single-surface layout's
  // tab policy once the setting changes, as the App's closing of tabs does.
  SettingsOver(TabOwners& owners, std::shared_ptr<AppearanceRecovery> appearance,
               std::function<LegacyBotSection&()> bot_section, std::function<Error()> single_surface_policy = {})
      : bot_section_(std::move(bot_section)),
        single_surface_policy_(std::move(single_surface_policy)),
        appearance_(std::move(appearance)),
        workspace_files_(
            std::make_unique<WorkspaceFiles>(WorkspaceFiles::Options{[&owners] { return owners.window(); }})),
        window_controls_(std::make_unique<WindowControls>(WindowControls::Options{
            .window = [&owners] { return owners.window(); },
            .before_close = [](shell::Window&) { return false; },
            .shutdown_for_exit = [] {},
            .send_notification =
                [&owners](const std::string& body) { owners.controllers().sink().SendNotification(body); },
            .menu = nullptr,
        })),
        settings_(std::make_unique<SettingsArea>(
            owners.tab_registry(), owners.tab_host(), overview_,
            SettingsArea::Owners{.workspace_files = *workspace_files_,
                                 .tab_agent_settings = owners.tab_agent_settings(),
                                 .snapshots = owners.tab_persistence().snapshots(),
                                 .builds = owners.controllers().builds(),
                                 .bindings = owners.tab_runtimes().bindings(),
                                 .sessions = owners.sessions(),
                                 .route = owners,
                                 .window_controls = *window_controls_,
                                 .events = owners.events(),
                                 .appearance = appearance_},
            SettingsArea::Options{
                .window = [&owners] { return owners.window(); },
                .bot_pages = [this]() -> LegacyBotSection& { return bot_section_ ? bot_section_() : bots_; },
                .apply_single_surface_tab_policy =
                    [this] { return single_surface_policy_ ? single_surface_policy_() : Error(); },
                .new_own_overview = [] { return std::shared_ptr<UsageOverview>(); },
            })) {
    workspace_files_->SetScope(TabRegistryWorkspaceScope(owners.tab_registry(), owners.tab_runtimes().bindings(),
                                                         owners.controllers().builds()));
  }

  SettingsArea& settings() { return *settings_; }
  WorkspaceFiles& workspace_files() { return *workspace_files_; }
  WindowControls& window_controls() { return *window_controls_; }
  AppearanceRecovery& appearance_recovery() { return *appearance_; }

  // The page methods of these, as the App binds them.
  void AddMethods(shell::Methods& m) {
    window_controls_->AddMethods(m);
    workspace_files_->AddMethods(m);
    settings_->writes().AddMethods(m);
    settings_->setters().AddMethods(m);
    settings_->mcp_servers().AddMethods(m);
    settings_->extensions().AddMethods(m);
    settings_->appearance().AddMethods(m);
    settings_->pages().AddMethods(m);
    settings_->providers().AddMethods(m);
    settings_->overview().AddMethods(m);
  }

 private:
  std::function<LegacyBotSection&()> bot_section_;
  const std::function<Error()> single_surface_policy_;
  std::shared_ptr<AppearanceRecovery> appearance_;
  std::shared_ptr<UsageOverview> overview_;
  NoBotSection bots_;
  std::unique_ptr<WorkspaceFiles> workspace_files_;
  std::unique_ptr<WindowControls> window_controls_;
  std::unique_ptr<SettingsArea> settings_;
};

class SettingsOwners : public TabOwners {
 public:
  struct Parts {
    std::shared_ptr<SessionsService> sessions = NewDesktopSessions();
    // The window the owners emit into; it outlives them.
    shell::Window* window = nullptr;
    TabSeams seams = {};
    // The floating window a tab's events also go to; it outlives them.
    DynamicIsland* island = nullptr;
    std::shared_ptr<AppearanceRecovery> appearance = std::make_shared<SteadyAppearance>();
    // The skill profiles a build reads, the program's own unless a test brings others.
    std::shared_ptr<SettingsService> settings = NewDesktopSkillProfileSettings();
    // The bot pages the settings views project, made after the settings; none when
    // unset.
    std::function<LegacyBotSection&()> bot_section = {};
  };

  SettingsOwners() : SettingsOwners(Parts{}) {}
  explicit SettingsOwners(Parts parts)
      : TabOwners(TabOwners::Parts{.sessions = std::move(parts.sessions),
                                   .window = parts.window,
                                   .seams = std::move(parts.seams),
                                   .island = parts.island,
                                   .writes = [this]() -> UserConfigWrites& { return above_.settings().writes(); },
                                   .settings = std::move(parts.settings),
                                   .reveal_path = [this](std::string_view path) {
                                     return above_.workspace_files().RevealPath(path);
                                   }}),
        above_(*this, std::move(parts.appearance), std::move(parts.bot_section)) {}

  // The delayed removals and the events on their way write and read through the
  // settings, which go before the tab owners do.
  ~SettingsOwners() override {
    tab_steps().WaitTabTasks();
    removal_steps().WaitSessionCleanups();
    events().WaitSinkEmits();
  }

  // Named as the App names them, so a test reads the same over either.
  SettingsArea& settings() { return above_.settings(); }
  WorkspaceFiles& workspace_files() { return above_.workspace_files(); }
  WindowControls& window_controls() { return above_.window_controls(); }
  // The appearance service the settings writes ask first.
  AppearanceRecovery& appearance_recovery() { return above_.appearance_recovery(); }

  // The page methods of the tab owners and of these, as the App binds them.
  shell::Methods Methods() {
    shell::Methods m = TabOwners::Methods();
    above_.AddMethods(m);
    return m;
  }

 private:
  SettingsOver above_;
};

}  // namespace kestrune::desktop::testing
