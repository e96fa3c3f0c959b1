// The one desktop application object of the process. The window shell calls its
// lifecycle hooks (Startup when the shell starts, DomReady when the page has loaded,
// BeforeClose on a close request, Shutdown when the program ends); the page calls the
// methods bound by Methods(); the menu and a second launch show or quit it. A close
// hides the program to the background unless the user's close behaviour says quit;
// an explicit or system quit always ends it, and Shutdown then brings every tab's
// session to rest in order so that nothing is lost.
//
//   desktop::App app;                       // nothing runs yet
//   shell::Options o = desktop::ShellOptions(app, ...);   // main_window.h
//   shell::Run(std::move(o));               // Startup ... Shutdown
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/services.h"
#include "desktop/tab_registry.h"
#include "platform/shell/bridge.h"

// Types the App only names in declarations. Whoever defines or calls one of its
// methods includes the header of the types it uses, so the hundred and fifty files
// that include this one do not all parse them.
namespace kestrune {
class TaskGroup;
}  // namespace kestrune
namespace kestrune::desktop {
class AppEvents;
class AppShutdown;
class AppTabHost;
class BlankTabs;
class BotPages;
class DesktopAppearancePage;
class DetachedRuntimes;
class ExtensionsPages;
class GuardedTasks;
class IslandPage;
class KnowledgeDesktop;
class McpServersPage;
class MemoryPanel;
class Onboarding;
class PromptHistory;
class ProvidersPage;
class Removals;
class RewindPages;
class RuntimeRemovalSteps;
class SessionBindings;
class SessionHistory;
class SessionResets;
class SessionResume;
class SettingsOverviewPage;
class SettingsPages;
class SettingsSetters;
class SettingsWrites;
class SharedHosts;
class TabAgentSettings;
class TabClosing;
class TabControllers;
class TabOpening;
class TabRebuildHost;
class TabRestore;
class TabSnapshots;
class TabSteps;
class TabStatusQueries;
class TabTurns;
class TabsFileStore;
class TelemetryRetries;
class TopicsAndProjects;
class WindowControls;
class WorkspaceFiles;
class WorkspaceReviewPage;
}  // namespace kestrune::desktop
namespace kestrune::shell {
struct Menu;
class Window;
}  // namespace kestrune::shell
namespace kestrune::desktop {

// "finish or cancel the current turn, answer pending prompts, and stop background
// jobs before changing <subject>": why a rebuild of a busy controller is refused.
Error RebuildControllerActiveWorkError(std::string_view subject);
// "Session save failed before <action>: ..." (or "Session autosave failed: ..."),
// with the advice to move storage when the cause is an invalid or too long path.
std::string SessionSnapshotErrorText(std::string_view action, const Error& err);

class App {
 public:
  explicit App(AppServices services = AppServices::StandIns());
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Waits for the App's own background tasks.
  ~App();

  // Always "linux".
  static std::string Platform() { return "linux"; }

  // Lifecycle hooks of the window shell.
  void Startup(shell::Window& window);
  void DomReady(shell::Window& window);
  bool BeforeClose(shell::Window& window);
  void Shutdown(shell::Window& window);
  // The runtime start that follows Startup: at once without a control-plane service,
  // else through the account gate.
  void BeginWorkingRuntime();

  // Starts the working runtime once per process; before Startup it does nothing and
  // a later call can still start it.
  void StartAuthenticatedRuntime();
  // A second launch of the program brings the main window forward.
  void SecondInstanceLaunch();
  // The main window's controls, its saved state and zoom, the native confirmation,
  // the diagnostic report and the restart (window_controls.h).
  WindowControls& window_controls() { return *window_controls_; }
  shell::Methods Methods();
  std::vector<shell::Menu> Menu();
  // The ordered shutdown for a caller that ends the process right after it (the
  // updater's install step); runs once, with or without a window.
  void ShutdownForExit();
  // The ordered shutdown that Shutdown and ShutdownForExit hand on to (app_shutdown.h).
  AppShutdown& shutdown() { return *shutdown_; }

  // Called by the shell's quit path before its close hook.
  static void MarkSystemQuit();
  static bool ConsumeSystemQuitRequested();

  // Entering tabs and detached runtimes into the registry, the tabs' background
  // builds and saves, and the scheduled runs' forwarders to the chats (tab_steps.h).
  TabSteps& tab_steps() { return *tab_steps_; }
  // Workspace files, previews, media, attachments and exports for the page, and the
  // active tab's workspace root and a tab's workspace base for the App's owners; they
  // act on the tab registry's workspaces (workspace_files.h, workspace_files_app.cpp).
  WorkspaceFiles& workspace_files() { return *workspace_files_; }

  // Git of a workspace, its change list and the reject authority, its review and
  // the delivery of reviewed files (workspace_review_page.h).
  WorkspaceReviewPage& workspace_review() { return *workspace_review_; }

  // The App's events to the page: its runtime event queue, the project tree's
  // announcement, "agent:ready" and its hook, a tab's activity word and the recording
  // of a tab's events, with the sink deliveries the destructor waits for (app_events.h).
  AppEvents& events() { return *events_; }

  // The session directories the desktop knows, the binding of a tab to its session,
  // the session's meta and the open and destroy gates of a session (session_bindings.h).
  SessionBindings& session_bindings() { return *session_bindings_; }

  // The MCP host and mutation lease that the tabs of one workspace share, counted
  // per key ("__global__" for a tab without a root); shared_host.h.
  SharedHosts& shared_hosts() { return *shared_hosts_; }

  // The island's and the scheduled prompts' settings methods, the island's notice and
  // its host, with the tab contexts it reads (island_page.h).
  IslandPage& island_page() { return *island_page_; }

  // Session snapshots, their reports, the tab's notices and the session autosave
  // (tab_snapshots.h).
  TabSnapshots& tab_snapshots() { return *tab_snapshots_; }

  // New tab records with a new session's defaults, and the restore of the saved tabs
  // at start (tab_restore.h).
  TabRestore& tab_restore() { return *tab_restore_; }

  // The settings scopes, the one write path of the user configuration with its lock
  // and test steps, the settings views and the active tab's rebuild after a change
  // (settings_writes.h).
  SettingsWrites& settings_writes() { return *settings_writes_; }

  // The typed settings pages: their views, typed changes, snapshots and diagnostics.
  SettingsPages& settings_pages() { return *settings_pages_; }

  // The providers page (providers_page.h).
  ProvidersPage& providers_page() { return *providers_page_; }

  // The settings the pages change one at a time: the model and agent defaults, the
  // general settings and the execution-safety settings (settings_setters.h).
  SettingsSetters& settings_setters() { return *settings_setters_; }
  // The bot settings, the bot settings page, the bot runtime's reload and status, and
  // the installs, diagnosis and tests of connections, behind the standard bot-settings
  // access (bot_pages.h).
  BotPages& bot_pages() { return *bot_pages_; }
  // The page's appearance operations and the appearance gate of the settings writes
  // (desktop_appearance_page.h).
  DesktopAppearancePage& appearance() { return *appearance_; }

  // The active tab's MCP servers and their edits (mcp_servers_page.h).
  McpServersPage& mcp_servers_page() { return *mcp_servers_page_; }
  // The skills, hooks and plugin packages pages and the composer's slash menus
  // (extensions_pages.h).
  ExtensionsPages& extensions_pages() { return *extensions_pages_; }

  // The turn API, and approvals, questions and modes (tab_turns.h).
  TabTurns& turns() { return *turns_; }

  // A tab's goal, tool approval, model, effort, token mode and student mode, its
  // notices and its "/effort" command (tab_agent_settings.h).
  TabAgentSettings& tab_agent_settings() { return *tab_agent_settings_; }

  // The tabs file's collections, writes and saved tabs (tabs_file_store.h).
  TabsFileStore& tabs_file() { return *tabs_file_; }

  // A tab's controller: its builds, repairs, writer leases and rebinds, and the
  // system notifications and usage records of what it emits (tab_controllers.h).
  TabControllers& controllers() { return *controllers_; }

  // Telemetry retry owners (telemetry_retry.h): the holders of the unsaved usage
  // records and writer leases of sessions that tabs gave up, until a write goes through.
  TelemetryRetries& telemetry_retries() { return *telemetry_retries_; }

  // Opening, switching, ordering and listing tabs, and the settings a new tab starts
  // with (tab_opening.h).
  TabOpening& tab_opening() { return *tab_opening_; }
  // The usage overview for the settings page and the hard invalidation that every
  // operation changing session files holds (settings_overview_page.h).
  SettingsOverviewPage& settings_overview() { return *settings_overview_; }
  // The runtime context once the tab host stored one, else one that never ends.
  Context BootContext();
  // The page's session list and trash list, and a tab's transcript whole or by
  // pages (session_history.h).
  SessionHistory& session_history() { return *session_history_; }
  // The composer's prompt history, one page per call from the kept tape, which every
  // change of the set of sessions drops (prompt_history.h).
  PromptHistory& prompt_history() { return *prompt_history_; }
  // Restoring, purging, renaming and resuming sessions for the page (session_resume.h).
  SessionResume& session_resume() { return *session_resume_; }
  // The memory panel, the memory and skill suggestions (memory_panel.h), and the
  // first start's onboarding (onboarding.h).
  MemoryPanel& memory_panel() { return *memory_panel_; }
  Onboarding& onboarding() { return *onboarding_; }
  // Runtimes that outlive their tab: the detach of a busy runtime, its hand-over to
  // the tab that opens its session again, its end once idle, and the recovery
  // handlers that follow it, with the wait for a cancelled controller that every
  // taking-down of a runtime and the shutdown share (detached_runtimes.h).
  DetachedRuntimes& detached_runtimes() { return *detached_runtimes_; }

  // The window context; nullptr until Startup.
  shell::Window* window() const { return window_.load(); }
  // The App's own knowledge bridge (knowledge_app.h); null when the services brought
  // a knowledge bridge of their own.
  KnowledgeDesktop* knowledge() const { return own_knowledge_.get(); }
  const AppServices& services() const { return services_; }
  // The tabs and detached runtimes with their lock and lookups (tab_registry.h).
  TabRegistry& tab_registry() { return registry_; }
  const TabRegistry& tab_registry() const { return registry_; }
  // What the rebuilds, forks and clears of a tab's controller need of the App: the
  // runtime context, the reaper, the build seams and the steps under the registry's
  // lock (app_tab_host.h).
  TabRebuildHost& tab_host();
  const std::string& appearance_startup_err() const { return appearance_startup_err_; }

  // What the page polls of one tab, with its job and research actions and the
  // context panel (tab_status_queries.h).
  TabStatusQueries& tab_status() { return *tab_status_; }

  // New, cleared and compacted sessions of the active tab, its fork and its
  // summaries (session_resets.h).
  SessionResets& session_resets() { return *session_resets_; }
  // The steps the removals, the resets and the closes share to take runtimes down,
  // the runtime-removal lock, the delayed removals and the clean-up of session files
  // (runtime_removal_steps.h).
  RuntimeRemovalSteps& removal_steps() { return *removal_steps_; }
  // Blank conversations: the reuse of an idle blank tab or topic, and the files of a
  // transient blank session (blank_tabs.h).
  BlankTabs& blank_tabs() { return *blank_tabs_; }
  // Closing tabs and the single-surface layouts (tab_closing.h).
  TabClosing& tab_closing() { return *tab_closing_; }

  // Deleting a session, trashing a topic and removing a workspace, with their test
  // steps (removals.h).
  Removals& removals() { return *removals_; }
  // The topics, projects and workspaces of the sidebar, with their automatic titles
  // (topics_and_projects.h); each success announces the project tree, also when
  // nothing had to change.
  TopicsAndProjects& topics_and_projects() { return *topics_and_projects_; }
  // Checkpoints, rewinds, their undo and hunk rejection for the page (rewind_pages.h).
  RewindPages& rewind_pages() { return *rewind_pages_; }

 private:
  std::shared_ptr<KnowledgeDesktop> own_knowledge_;
  // The services of services_ the page calls directly, those it has (bound_services.h).
  std::vector<BoundService*> JoinedServices() const;

  AppServices services_;
  std::atomic<shell::Window*> window_{nullptr};
  // Refers to this App only; the quit it holds is read by BeforeClose.
  std::unique_ptr<WindowControls> window_controls_;
  std::atomic<bool> runtime_started_{false};
  std::once_flag runtime_once_;
  std::string appearance_startup_err_;

  // The tabs, their order, the active one and the detached runtimes, with the App
  // lock: "mu_" in the comments of this class is registry_.mutex().
  TabRegistry registry_;
  // Holds the runtime context, the reaper and the build seams. Refers to the registry,
  // so it is made after it and goes before it, and before every owner it is handed to,
  // so that it outlives them.
  std::unique_ptr<AppTabHost> tab_host_;
  // Holds the once of the shutdown and refers to the registry and the tab host, so it
  // is made after them and goes before them; after every other owner, which it reaches
  // through the App, so that it outlives them. The destructor runs none of its steps.
  std::unique_ptr<AppShutdown> shutdown_;
  // Holds no state; refers to the registry, so it is made after it and goes before
  // it, and before the owners that bind or find sessions through it, so that it
  // outlives them.
  std::unique_ptr<SessionBindings> session_bindings_;
  // The detached runtimes' ending sessions, which the resumes, the builds and the
  // tabs' tasks wait on. Refers to the registry, so it is made after it and goes
  // before it; before everything else that waits on it, so that it outlives them.
  std::unique_ptr<DetachedRuntimes> detached_runtimes_;
  // Holds no state; refers to the registry, so it is made after it and goes before
  // it, and before the owners that open or list tabs through it, so that it outlives
  // them.
  std::unique_ptr<TabOpening> tab_opening_;

  // Refers to the registry, so it is made after it and goes before it.
  std::unique_ptr<TelemetryRetries> telemetry_retries_;

  std::unique_ptr<SharedHosts> shared_hosts_;

  std::unique_ptr<WorkspaceFiles> workspace_files_;
  std::unique_ptr<TabStatusQueries> tab_status_;
  // Refers to the registry and window_controls_, so it is made after them and goes
  // before them; the island reaches its host until the destructor unsets it.
  std::unique_ptr<IslandPage> island_page_;
  // Refers to the registry, so it is made after it and goes before it; the sink
  // deliveries it counts are waited for in the destructor, before any member goes.
  std::unique_ptr<AppEvents> events_;
  // Refers to the registry, so it is made after it and goes before it.
  std::unique_ptr<TabsFileStore> tabs_file_;
  // Holds no state; refers to the registry and tabs_file_, so it is made after them
  // and goes before them.
  std::unique_ptr<TabRestore> tab_restore_;
  // Refers to the registry and the tab host's seams, so it is made after them and
  // goes before them; it goes after the tab tasks its autosave runs among, so that
  // they end first.
  std::unique_ptr<TabSnapshots> tab_snapshots_;
  // Refers to the registry and shared_hosts_, so it is made after them and goes
  // before them.
  std::unique_ptr<WorkspaceReviewPage> workspace_review_;
  // Refers to the registry, so it is made after it and goes before it.
  std::unique_ptr<TabTurns> turns_;

  std::unique_ptr<MemoryPanel> memory_panel_;
  std::unique_ptr<PromptHistory> prompt_history_;
  std::unique_ptr<SessionHistory> session_history_;
  // Refers to the registry, prompt_history_ and session_history_, so it is made after
  // them and goes before them.
  std::unique_ptr<SessionResume> session_resume_;
  std::unique_ptr<Onboarding> onboarding_;

  // Refers to the registry, so it is made after it and goes before it; before the
  // tasks its background builds run among, so that they end first.
  std::unique_ptr<TabControllers> controllers_;

  // Holds the automatic titles, whose background requests run among the tabs' tasks,
  // which end before it goes.
  std::unique_ptr<TopicsAndProjects> topics_and_projects_;

  // The tasks that forward a scheduled run's events to the user's chats: before
  // tasks_, so that it outlives every task that may still deliver such an event.
  std::unique_ptr<TaskGroup> bot_forward_tasks_;
  // Last, so that its tasks end before the state they use goes.
  std::unique_ptr<GuardedTasks> tasks_;
  // After tasks_, so that the tabs' builds and saves end first. Refers to the
  // registry and the snapshots, so it is made after them and goes before them.
  std::unique_ptr<TabSteps> tab_steps_;

  // Refers to the registry, so it is made after it and goes before it; before the
  // extensions pages, which list the active tab's models through it, so that it
  // outlives them.
  std::unique_ptr<TabAgentSettings> tab_agent_settings_;
  // The MCP servers page first, so that it outlives the capabilities view that reads it.
  std::unique_ptr<McpServersPage> mcp_servers_page_;
  std::unique_ptr<ExtensionsPages> extensions_pages_;
  // Holds the settings write lock, where that lock stood: refers to the registry, so
  // it is made after it and goes before it, and it outlives the appearance page,
  // which refers to its lock.
  std::unique_ptr<SettingsWrites> settings_writes_;
  std::unique_ptr<ProvidersPage> providers_page_;
  std::unique_ptr<SettingsPages> settings_pages_;
  // Holds no state of its own; refers to the registry, so it goes before it.
  std::unique_ptr<SettingsSetters> settings_setters_;
  // The usage overview's page and fence, with the job manager the App may have built
  // itself, which the destructor shuts down before the App's state goes.
  std::unique_ptr<SettingsOverviewPage> settings_overview_;
  // Refers to the settings write lock and services_, so it is made after them and
  // goes before them.
  std::unique_ptr<DesktopAppearancePage> appearance_;
  // Holds the runtime-removal lock and the delayed removals, which the destructor
  // waits for before any member goes. Refers to the registry, so it is made after it
  // and goes before it; the resets, the removals and the closing refer to it, so it
  // is made before them and goes after them.
  std::unique_ptr<RuntimeRemovalSteps> removal_steps_;
  // Refers to the registry and reaches the session teardown and the delayed removals
  // through the removal steps.
  std::unique_ptr<SessionResets> session_resets_;

  // Refers to the registry and the removal steps, so it is made after them and goes
  // before them; the delayed trashes it starts call into it, and the destructor waits
  // for them before any member goes.
  std::unique_ptr<Removals> removals_;
  // Hold no state of their own but the single-surface lock; they refer to the
  // registry and the removal steps, so they are made after them and go before them,
  // the closing first since it refers to the blank tabs.
  std::unique_ptr<BlankTabs> blank_tabs_;
  std::unique_ptr<TabClosing> tab_closing_;

  // Holds no state of its own; refers to the registry, so it goes before it.
  std::unique_ptr<RewindPages> rewind_pages_;

  // Last of the members, so that its install timers are gone (a running one waited
  // for) before anything a timer touches.
  std::unique_ptr<BotPages> bot_pages_;
};

}  // namespace kestrune::desktop
