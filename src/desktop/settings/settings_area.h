// The settings of the App as one area: the active tab's MCP servers page, the
// extensions pages, the one write path of the user configuration, the providers page,
// the typed settings pages and setters, the usage overview's page and the appearance
// page. It owns them in the order the App held them, so that they go in that order,
// with the appearance page before the providers page, which is handed it.
//
//   SettingsArea& settings = app.settings();
//   TRY(settings.writes().Rebuild());                 // the active tab after a change
//   std::function<void()> end = settings.overview().BeginSettingsOverviewHardInvalidation();
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace kestrune::shell {
class Window;
}  // namespace kestrune::shell

namespace kestrune::desktop {

class AppEvents;
class AppTabHost;
class AppearanceRecovery;
class LegacyBotSection;
class DesktopAppearancePage;
class ExtensionsPages;
class McpServersPage;
class ProvidersPage;
class SettingsOverviewPage;
class SettingsPages;
class SettingsSetters;
class SettingsWrites;
class SessionBindings;
class SessionsService;
class TabAgentSettings;
class TabControllerBuilds;
class TabEventRoute;
class TabRegistry;
class TabSnapshots;
class UsageOverview;
class WindowControls;
class WorkspaceFiles;

class SettingsArea {
 public:
  // The owners its pages reach: the active workspace root, the active tab's models,
  // the snapshots, the builds and leases, the bindings, the session directories and
  // the route of the active tab's rebuild, the window's controls, the page's events
  // and the appearance service. All must outlive it.
  struct Owners {
    WorkspaceFiles& workspace_files;
    TabAgentSettings& tab_agent_settings;
    TabSnapshots& snapshots;
    TabControllerBuilds& builds;
    SessionBindings& bindings;
    SessionsService& sessions;
    TabEventRoute& route;
    WindowControls& window_controls;
    AppEvents& events;
    // The services' slot itself, which the appearance page refers to.
    const std::shared_ptr<AppearanceRecovery>& appearance;
  };
  // What its pages reach only when they run: the window (none before the shell
  // starts), the bot pages and the closing of tabs, which the App makes after the
  // area, and the App's own usage overview manager, built when the services bring
  // none.
  struct Options {
    std::function<shell::Window*()> window;
    std::function<LegacyBotSection&()> bot_pages;
    std::function<Error()> apply_single_surface_tab_policy;
    std::function<std::shared_ptr<UsageOverview>()> new_own_overview;
  };
  // registry and host must outlive the area; overview is the App's services'
  // overview slot (AppServices::overview), into which the overview page builds the
  // App's own manager when the services brought none.
  SettingsArea(TabRegistry& registry, AppTabHost& host, std::shared_ptr<UsageOverview>& overview, Owners owners,
               Options options);
  SettingsArea(const SettingsArea&) = delete;
  SettingsArea& operator=(const SettingsArea&) = delete;
  ~SettingsArea();

  // The active tab's MCP servers and their edits (mcp_servers_page.h).
  McpServersPage& mcp_servers() { return *mcp_servers_page_; }
  // The skills, hooks and plugin packages pages and the composer's slash menus
  // (extensions_pages.h).
  ExtensionsPages& extensions() { return *extensions_pages_; }
  // The settings scopes, the one write path of the user configuration with its lock
  // and test steps, the settings views and the active tab's rebuild after a change
  // (settings_writes.h).
  SettingsWrites& writes() { return *settings_writes_; }
  // The providers page (providers_page.h).
  ProvidersPage& providers() { return *providers_page_; }
  // The typed settings pages: their views, typed changes, snapshots and diagnostics.
  SettingsPages& pages() { return *settings_pages_; }
  // The settings the pages change one at a time: the model and agent defaults, the
  // general settings and the execution-safety settings (settings_setters.h).
  SettingsSetters& setters() { return *settings_setters_; }
  // The usage overview for the settings page and the hard invalidation that every
  // operation changing session files holds (settings_overview_page.h).
  SettingsOverviewPage& overview() { return *settings_overview_; }
  // The page's appearance operations and the appearance gate of the settings writes
  // (desktop_appearance_page.h).
  DesktopAppearancePage& appearance() { return *appearance_; }

 private:
  // The MCP servers page first, so that it outlives the capabilities view that reads it.
  std::unique_ptr<McpServersPage> mcp_servers_page_;
  std::unique_ptr<ExtensionsPages> extensions_pages_;
  // Holds the settings write lock, where that lock stood: refers to the registry, so
  // it is made after it and goes before it, and it outlives the appearance page,
  // which refers to its lock.
  std::unique_ptr<SettingsWrites> settings_writes_;
  // Refers to the settings write lock and the App's appearance service, so it is made
  // after them and goes before them; before the providers page, which recovers an
  // unfinished appearance change through it, so that it outlives that page.
  std::unique_ptr<DesktopAppearancePage> appearance_;
  std::unique_ptr<ProvidersPage> providers_page_;
  std::unique_ptr<SettingsPages> settings_pages_;
  // Holds no state of its own; refers to the registry, so it goes before it.
  std::unique_ptr<SettingsSetters> settings_setters_;
  // The usage overview's page and fence, with the job manager the App may have built
  // itself, which the App's destructor shuts down before the App's state goes.
  std::unique_ptr<SettingsOverviewPage> settings_overview_;
};

}  // namespace kestrune::desktop
