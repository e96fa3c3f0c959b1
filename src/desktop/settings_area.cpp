/*
 * Makes the owners of the desktop settings and wires them to one another and to the App. One
 * SettingsWrites object stands in the middle: the MCP servers and extensions pages reach it
 * through callbacks, while the providers page, the settings pages and the setters are given it by
 * reference. The overview page is made after all of these, in the constructor's body. What the
 * area needs only later is fetched by callback at the time of the call.
 */
#include "desktop/settings_area.h"

#include "config/config.h"
#include "desktop/app.h"
#include "desktop/app_events.h"
#include "desktop/app_tab_host.h"
#include "desktop/desktop_appearance_page.h"
#include "desktop/extensions_pages.h"
#include "desktop/mcp_servers_page.h"
#include "desktop/providers_page.h"
#include "desktop/settings_overview_app.h"
#include "desktop/settings_overview_page.h"
#include "desktop/settings_pages.h"
#include "desktop/settings_setters.h"
#include "desktop/settings_write.h"
#include "desktop/settings_writes.h"
#include "desktop/tab_agent_settings.h"
#include "desktop/tab_closing.h"
#include "desktop/tab_ends.h"
#include "desktop/tab_settings.h"
#include "desktop/window_controls.h"
#include "desktop/workspace_files.h"

namespace kestrune::desktop {

// The callbacks hold this, app and host by reference, so the area must stay where it is, and app
// and host must outlive their use. Members are made in the order the class declares them:
// settings_writes_ has to precede the members that dereference it here, and appearance_ the
// providers page. The App's services, workspace files, window controls and events are asked for
// during construction and must already stand.
SettingsArea::SettingsArea(App& app, TabRegistry& registry, AppTabHost& host,
                           std::shared_ptr<UsageOverview>& overview)
    : mcp_servers_page_(std::make_unique<McpServersPage>(
          registry,
          McpServersPage::Options{
              .window = [&app] { return app.window(); },
              .active_workspace_root = [&app] { return app.workspace_files().ActiveWorkspaceRoot(); },
              .load_user_config = [this] { return settings_writes_->LoadDesktopUserConfigForRead(); },
              .with_settings_write =
                  [this](const std::function<Error()>& op) {
                    // settings_writes_ is looked up when the page calls, not when the page is
                    // made, so the page must not call this from its constructor.
                    return settings_writes_->WithSettingsWrite(op);
                  },
              .edit_user_config =
                  [this](const std::function<Result<bool>(config::Config&)>& edit) {
                    // The edit and the save share one cfg inside one locked call; saving after it
                    // returned would let another writer in between.
                    return settings_writes_->WithDesktopUserConfigFileLock(
                        [&](config::Config& cfg, const std::string& path) -> Error {
                          // A failed edit returns its error here, before anything is saved. An
                          // edit that answers false ends with an empty Error and leaves the file
                          // unwritten.
                          const bool changed = TRY(edit(cfg));
                          return changed ? settings_writes_->SaveDesktopUserConfig(cfg, path) : Error();
                        });
                  }})),
      extensions_pages_(std::make_unique<ExtensionsPages>(
          registry,
          ExtensionsPages::Options{
              .window = [&app] { return app.window(); },
              .active_workspace_root = [&app] { return app.workspace_files().ActiveWorkspaceRoot(); },
              .apply_config_change =
                  [this](const SettingsWrites::ConfigMutation& mutate) {
                    return settings_writes_->ApplyConfigChange(mutate);
                  },
              .ensure_rebuild_allowed =
                  [this](std::string_view reason) {
                    return settings_writes_->EnsureActiveTabRebuildAllowed(reason);
                  },
              .rebuild = [this] { return settings_writes_->Rebuild(); },
              .active_tab_models = [&app] { return app.tab_agent_settings().ModelsForTab(""); },
              .mcp_servers = [this] { return mcp_servers_page_->MCPServers(); }})),
      settings_writes_(std::make_unique<SettingsWrites>(
          app, registry, host,
          SettingsWrites::Options{
              .release_tab_shared_host_locked =
                  [&host](WorkspaceTab& tab) { host.ReleaseTabSharedHostLocked(tab); },
          })),
      appearance_(std::make_unique<DesktopAppearancePage>(settings_writes_->SettingsWriteMutex(),
                                                          app.services().appearance)),
      providers_page_(
          std::make_unique<ProvidersPage>(*settings_writes_, *appearance_, app.workspace_files(), host)),
      settings_pages_(std::make_unique<SettingsPages>(
          *settings_writes_, registry,
          SettingsPages::Options{.now_millis = [this] { return settings_writes_->MutationNowMillis(); },
                                 .audit_now = [this] { return settings_writes_->MutationAuditNow(); }})),
      settings_setters_(std::make_unique<SettingsSetters>(
          *settings_writes_, registry, app.window_controls(),
          SettingsSetters::Options{.apply_single_surface_tab_policy = [&app] {
            // app.tab_ends() is asked for only when a setter applies the policy, so it need not
            // exist while the area is being made.
            return app.tab_ends().closing().ApplySingleSurfaceTabPolicy();
          }})) {
  // Made last, once every other settings owner stands. It may fill the services'
  // overview slot with a manager of its own; nothing the App makes after the area
  // reads that slot while being made.
  settings_overview_ = std::make_unique<SettingsOverviewPage>(
      overview, app.events(),
      SettingsOverviewPage::Options{
          .boot_context = [&host] { return host.BootContext(); },
          .window = [&app] { return app.window(); },
          .new_own_overview = [&app] { return NewAppSettingsOverviewManager(app); }});
}

// Defined here because unique_ptr needs the complete owner types to delete them, and this file
// includes their headers.
SettingsArea::~SettingsArea() = default;

}  // namespace kestrune::desktop
