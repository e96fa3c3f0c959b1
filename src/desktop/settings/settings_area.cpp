/*
 * Builds the settings pages and wires them to one another and to the App's owners. Members are
 * made in the order the header declares them, whatever the order of the initialisers, and pages
 * made early reach later ones through callbacks that capture this. Such a callback looks its page
 * up when it runs, so none may run before that page is made. Configuration changes from the MCP
 * servers and extensions pages all pass through settings_writes_, which also supplies the mutex
 * for the appearance page and the clocks for the typed pages.
 */
#include "desktop/settings/settings_area.h"

#include "config/config.h"
#include "desktop/settings/desktop_appearance_page.h"
#include "desktop/settings/extensions_pages.h"
#include "desktop/settings/mcp_servers_page.h"
#include "desktop/settings/providers_page.h"
#include "desktop/settings/settings_overview_page.h"
#include "desktop/settings/settings_pages.h"
#include "desktop/settings/settings_setters.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/settings/workspace_files.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_settings.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

// Two kinds of wiring meet here. A page passed as a dereferenced pointer, such as
// *settings_writes_ or *appearance_, must already exist, so its member has to be declared earlier;
// moving it down in the header would dereference a null pointer. A page reached through a lambda
// may come later. Captures such as files and agent bind to the owner objects themselves, not to
// the owners parameter, so they stay valid after the constructor returns, for as long as those
// owners live.
SettingsArea::SettingsArea(TabRegistry& registry, AppTabHost& host, std::shared_ptr<UsageOverview>& overview,
                           Owners owners, Options options)
    : mcp_servers_page_(std::make_unique<McpServersPage>(
          registry,
          McpServersPage::Options{
              .window = options.window,
              .active_workspace_root = [&files = owners.workspace_files] { return files.ActiveWorkspaceRoot(); },
              .load_user_config = [this] { return settings_writes_->LoadDesktopUserConfigForRead(); },
              .with_settings_write =
                  [this](const std::function<Error()>& op) {
                    // settings_writes_ is still null while the MCP servers page is being made, so
                    // that page's constructor must not call this or the other callbacks that use
                    // it.
                    return settings_writes_->WithSettingsWrite(op);
                  },
              .edit_user_config =
                  [this](const std::function<Result<bool>(config::Config&)>& edit) {
                    // Loading, editing and saving happen in one call under the file lock, so the
                    // edit works on the settings that the save then replaces.
                    return settings_writes_->WithDesktopUserConfigFileLock(
                        [&](config::Config& cfg, const std::string& path) -> Error {
                          // The edit reports whether it changed anything. A failure leaves through
                          // TRY before the save, and false skips the save, so an edit without
                          // effect does not rewrite the file.
                          const bool changed = TRY(edit(cfg));
                          return changed ? settings_writes_->SaveDesktopUserConfig(cfg, path) : Error();
                        });
                  }})),
      extensions_pages_(std::make_unique<ExtensionsPages>(
          registry,
          ExtensionsPages::Options{
              .window = options.window,
              .active_workspace_root = [&files = owners.workspace_files] { return files.ActiveWorkspaceRoot(); },
              .apply_config_change =
                  [this](const SettingsWrites::ConfigMutation& mutate) {
                    // The extensions pages hand over only the mutation; locking, saving and what
                    // follows a change stay with the settings writes.
                    return settings_writes_->ApplyConfigChange(mutate);
                  },
              .ensure_rebuild_allowed =
                  [this](const i18n::Text& reason) {
                    return settings_writes_->EnsureActiveTabRebuildAllowed(reason);
                  },
              .rebuild = [this] { return settings_writes_->Rebuild(); },
              .active_tab_models = [&agent = owners.tab_agent_settings] { return agent.ModelsForTab(""); },
              .mcp_servers = [this] { return mcp_servers_page_->MCPServers(); }})),
      settings_writes_(std::make_unique<SettingsWrites>(
          registry, host,
          SettingsWrites::Owners{.workspace_files = owners.workspace_files,
                                 .tab_agent_settings = owners.tab_agent_settings,
                                 .snapshots = owners.snapshots,
                                 .builds = owners.builds,
                                 .bindings = owners.bindings,
                                 .sessions = owners.sessions,
                                 .route = owners.route,
                                 .appearance = owners.appearance},
          SettingsWrites::Options{
              .release_tab_shared_host_locked =
                  [&host](WorkspaceTab& tab) { host.ReleaseTabSharedHostLocked(tab); },
              .window = options.window,
              .appearance_page = [this]() -> DesktopAppearancePage& { return *appearance_; },
              .bot_pages = options.bot_pages,
              .follow_desktop_language =
                  [this](std::string_view found) { settings_setters_->FollowDesktopLanguage(found, false); },
          })),
      appearance_(std::make_unique<DesktopAppearancePage>(settings_writes_->SettingsWriteMutex(),
                                                          owners.appearance)),
      providers_page_(
          std::make_unique<ProvidersPage>(*settings_writes_, *appearance_, owners.workspace_files, host)),
      settings_pages_(std::make_unique<SettingsPages>(
          *settings_writes_, registry,
          SettingsPages::Options{.now_millis = [this] { return settings_writes_->MutationNowMillis(); },
                                 .audit_now = [this] { return settings_writes_->MutationAuditNow(); },
                                 .follow_desktop_language =
                                     [this](std::string_view found, bool saved) {
                                       // Passes on the caller's saved flag, whereas the callback
                                       // given to the settings writes above passes false in every
                                       // case. The setters are made after both of these pages, so
                                       // neither may call it while being made.
                                       settings_setters_->FollowDesktopLanguage(found, saved);
                                     }})),
      settings_setters_(std::make_unique<SettingsSetters>(
          *settings_writes_, registry, owners.window_controls,
          SettingsSetters::Options{.apply_single_surface_tab_policy = options.apply_single_surface_tab_policy})) {
  // Made last, once every other settings owner stands. It may fill the services'
  // overview slot with a manager of its own; nothing the App makes after the area
  // reads that slot while being made.
  settings_overview_ = std::make_unique<SettingsOverviewPage>(
      overview, owners.events,
      SettingsOverviewPage::Options{
          .boot_context = [&host] { return host.BootContext(); },
          .window = options.window,
          .new_own_overview = options.new_own_overview});
}

// Defined here because the header only declares the page types, and unique_ptr needs the complete
// type to delete its object. Members go in reverse order of declaration: the overview first, the
// providers page before the appearance page, that one before the writes whose mutex it was given,
// and the MCP servers page last.
SettingsArea::~SettingsArea() = default;

}  // namespace kestrune::desktop
