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
#include "desktop/core/services.h"
#include "desktop/knowledge/knowledge_host.h"
#include "desktop/tabs/tab_composition.h"
#include "desktop/tabs/tab_registry.h"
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
class BotPages;
class GuardedTasks;
class IslandPage;
class KnowledgeDesktop;
class RewindPages;
class SessionPages;
class SettingsArea;
class TabAgentSettings;
class TabControllers;
class TabEnds;
class TabPersistence;
class TabRebuildHost;
class TabRuntimes;
class TabStatusQueries;
class TabSteps;
class TabTurns;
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

// The shell's quit path (signals, the end of the session, Window::Quit) calls
// MarkSystemQuit before its close hook, so that the close that follows quits instead
// of hiding; BeforeClose consumes it. Process-wide, as the shell's quit path is.
void MarkSystemQuit();
bool ConsumeSystemQuitRequested();

// The composition of the tab owners it makes (tab_composition.h), the route of every
// tab event sink they make, and the host of the knowledge bridges made over it
// (knowledge_host.h).
class App : public TabComposition, public KnowledgeHost {
 public:
  explicit App(AppServices services = AppServices::StandIns());
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Waits for the App's own background tasks.
  ~App() override;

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

  // What a tab's runtime is bound to and shares: the session bindings, the runtimes
  // that outlive their tab, opening tabs, the telemetry retries of sessions given up
  // and the MCP hosts the tabs of a workspace share (tab_runtimes.h).
  TabRuntimes& tab_runtimes() { return *tab_runtimes_; }

  // The island's and the scheduled prompts' settings methods, the island's notice and
  // its host, with the tab contexts it reads (island_page.h).
  IslandPage& island_page() { return *island_page_; }

  // What keeps the tabs across runs: the tabs file, the new tab records with the
  // restore of the saved tabs at start, and the session snapshots with the autosave
  // (tab_persistence.h).
  TabPersistence& tab_persistence() { return *tab_persistence_; }

  // The settings: the MCP servers and extensions pages, the one write path of the
  // user configuration with its lock, the providers page, the typed settings pages and
  // setters, the usage overview's page and the appearance page (settings_area.h).
  SettingsArea& settings() { return *settings_; }

  // The bot settings, the bot settings page, the bot runtime's reload and status, and
  // the installs, diagnosis and tests of connections, behind the standard bot-settings
  // access (bot_pages.h).
  BotPages& bot_pages() { return *bot_pages_; }

  // The turn API, and approvals, questions and modes (tab_turns.h).
  TabTurns& turns() { return *turns_; }

  // A tab's goal, tool approval, model, effort, token mode and student mode, its
  // notices and its "/effort" command (tab_agent_settings.h).
  TabAgentSettings& tab_agent_settings() { return *tab_agent_settings_; }

  // A tab's controller: its builds, repairs, writer leases and rebinds, and the
  // system notifications and usage records of what it emits (tab_controllers.h).
  TabControllers& controllers() { return *controllers_; }

  // The memory panel, the composer's prompt history, the session and trash lists
  // with a tab's transcript, the restore, purge, rename and resume of a session, and
  // the first start's onboarding (session_pages.h).
  SessionPages& session_pages() { return *session_pages_; }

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

  // What the page polls of one tab, with its job and research actions and the
  // context panel (tab_status_queries.h).
  TabStatusQueries& tab_status() { return *tab_status_; }

  // The ends of tabs and their sessions: the removal steps with the runtime-removal
  // lock and the delayed removals, the resets of the active tab's session, the
  // removals of sessions, topics and workspaces, the blank conversations and the
  // closing of tabs (tab_ends.h).
  TabEnds& tab_ends() { return *tab_ends_; }
  // The topics, projects and workspaces of the sidebar, with their automatic titles
  // (topics_and_projects.h); each success announces the project tree, also when
  // nothing had to change.
  TopicsAndProjects& topics_and_projects() { return *topics_and_projects_; }
  // Checkpoints, rewinds, their undo and hunk rejection for the page (rewind_pages.h).
  RewindPages& rewind_pages() { return *rewind_pages_; }

 private:
  // The tab event sinks' route.
  const TabRegistry& RouteTabs() const override { return registry_; }
  AppEvents& RouteEvents() override { return *events_; }
  SessionsService* RouteSessions() override { return services_.sessions.get(); }
  void RouteToIsland(std::string_view tab_id, std::string_view binding_id, const event::Event& e) override;
  void RouteTurnDoneMode(std::string_view tab_id) override;
  void RouteDetachedIdle(std::string_view tab_id) override;
  void RouteAutosave(const std::string& tab_id) override;
  void RouteTelemetry(const std::shared_ptr<WorkspaceTab>& tab, const event::Event& e) override;
  // The tab owners' composition.
  TabRuntimes& ComposedRuntimes() override;
  AppEvents& ComposedEvents() override;
  TabPersistence& ComposedPersistence() override;
  TabControllers& ComposedControllers() override;
  TabSteps& ComposedSteps() override;
  TabAgentSettings& ComposedAgentSettings() override;
  shell::Window* ComposedWindow() const override;
  PromptHistory& ComposedPrompts() override;
  UserConfigWrites& ComposedWrites() override;
  UsageOverviewFence& ComposedOverview() override;
  KnowledgeBridge& ComposedKnowledge() override;
  bool ComposedAutoTitleTopic(WorkspaceTab& tab) override;
  bool ComposedAutoTitleTopicFromUserInput(const std::shared_ptr<WorkspaceTab>& tab, std::string_view text) override;
  const std::string& ComposedAppearanceStartupErr() override;
  // The knowledge bridges' host.
  shell::Window* KnowledgeWindow() const override { return window(); }
  Context KnowledgeBootContext() override;
  AppEvents& KnowledgeEvents() override { return *events_; }
  TabRegistry& KnowledgeTabs() override { return registry_; }
  Error KnowledgeWorkspaceNotReady(const WorkspaceTab* tab) const override;
  Error KnowledgeRepairUnderReadHold(const std::shared_ptr<WorkspaceTab>& tab,
                                     std::shared_lock<std::shared_mutex>& hold) override;
  void KnowledgeIndexTopicForUserTurn(const std::shared_ptr<WorkspaceTab>& tab) override;
  void KnowledgeAutoTitleFromUserInput(const std::shared_ptr<WorkspaceTab>& tab, std::string_view text) override;

  std::shared_ptr<KnowledgeDesktop> own_knowledge_;
  // The services of services_ the page calls directly, those it has (bound_services.h).
  std::vector<BoundService*> JoinedServices() const;

  AppServices services_;
  std::atomic<shell::Window*> window_{nullptr};
  // Refers to this App only; the quit it holds is read by BeforeClose.
  std::unique_ptr<WindowControls> window_controls_;
  std::atomic<bool> runtime_started_{false};
  std::once_flag runtime_once_;

  // The tabs, their order, the active one and the detached runtimes, with the App
  // lock: "mu_" in the comments of this class is the registry's lock (the tokens of
  // registry_.LockForReading() and LockForWriting()).
  TabRegistry registry_;
  // Holds the runtime context, the reaper and the build seams. Refers to the registry,
  // so it is made after it and goes before it, and before every owner it is handed to,
  // so that it outlives them.
  std::unique_ptr<AppTabHost> tab_host_;
  // Holds the once of the shutdown and refers to the registry and the tab host, so it
  // is made after them and goes before them; after every other owner, which it reaches
  // through the App, so that it outlives them. The destructor runs none of its steps.
  std::unique_ptr<AppShutdown> shutdown_;
  // The session bindings, the detached runtimes, the tab opening, the telemetry
  // retries and the shared hosts, in that order. Refers to the registry and the tab
  // host, so it is made after them and goes before them, and before every owner that
  // binds, opens, detaches or shares through it, so that it outlives them.
  std::unique_ptr<TabRuntimes> tab_runtimes_;

  std::unique_ptr<WorkspaceFiles> workspace_files_;
  std::unique_ptr<TabStatusQueries> tab_status_;
  // Refers to the registry and window_controls_, so it is made after them and goes
  // before them; the island reaches its host until the destructor unsets it.
  std::unique_ptr<IslandPage> island_page_;
  // Refers to the registry, so it is made after it and goes before it; the sink
  // deliveries it counts are waited for in the destructor, before any member goes.
  std::unique_ptr<AppEvents> events_;
  // The tabs file, the restore and the snapshots. Refers to the registry and the tab
  // host's seams, so it is made after them and goes before them; it goes after the
  // tab tasks the snapshots' autosave runs among, so that they end first.
  std::unique_ptr<TabPersistence> tab_persistence_;
  // Refers to the registry and the shared hosts, so it is made after them and goes
  // before them.
  std::unique_ptr<WorkspaceReviewPage> workspace_review_;
  // Refers to the registry, so it is made after it and goes before it.
  std::unique_ptr<TabTurns> turns_;

  // The memory panel, the prompt history, the session lists, the resumes and the
  // onboarding, in that order. Refers to the registry and the tab host, so it is made
  // after them and goes before them.
  std::unique_ptr<SessionPages> session_pages_;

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
  // The settings' owners, in the order they go (settings_area.h). Refers to the
  // registry, the tab host and services_, so it is made after them and goes before
  // them; the usage overview's manager it may build is shut down by the destructor
  // before the App's state goes.
  std::unique_ptr<SettingsArea> settings_;
  // Holds the runtime-removal lock and the delayed removals, which the destructor
  // waits for before any member goes. Refers to the registry and the tab host, so it
  // is made after them and goes before them.
  std::unique_ptr<TabEnds> tab_ends_;

  // Holds no state of its own; refers to the registry, so it goes before it.
  std::unique_ptr<RewindPages> rewind_pages_;

  // Last of the members, so that its install timers are gone (a running one waited
  // for) before anything a timer touches.
  std::unique_ptr<BotPages> bot_pages_;
};

}  // namespace kestrune::desktop
