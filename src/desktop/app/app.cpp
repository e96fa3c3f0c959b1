#include "desktop/app/app.h"

#include <filesystem>

#include "base/filepath.h"
#include "base/log.h"
#include "base/task_group.h"
#include "config/accessors.h"
#include "config/config.h"
#include "control/session_api.h"
#include "desktop/app/app_shutdown.h"
#include "desktop/app/onboarding.h"
#include "desktop/app/removals.h"
#include "desktop/app/session_history.h"
#include "desktop/app/session_pages.h"
#include "desktop/app/session_resets.h"
#include "desktop/app/session_resume.h"
#include "desktop/app/settings_overview_app.h"
#include "desktop/app/tab_ends.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/core/app_events.h"
#include "desktop/core/build_settings.h"
#include "desktop/core/crash_guard.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/runtime_event_queue.h"
#include "desktop/core/state_files.h"
#include "desktop/island/island_page.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/scheduled_prompts/scheduled_prompt_scheduler.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/settings/desktop_appearance_page.h"
#include "desktop/settings/mcp_servers_page.h"
#include "desktop/settings/memory_panel.h"
#include "desktop/settings/providers_page.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_overview_page.h"
#include "desktop/settings/settings_snapshots.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/settings/topic_titler.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/settings/workspace_files.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/rewind_pages.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controller_sink.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_modes.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_registry_tasks.h"
#include "desktop/tabs/tab_restore.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_settings.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/tabs/tab_status_queries.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "desktop/tabs/tab_wiring.h"
#include "desktop/tabs/tabs_file_store.h"
#include "desktop/tabs/wait_stopped.h"
#include "desktop/window_controls.h"
#include "desktop/workspace/workspace_review_page.h"
#include "event/event.h"
#include "i18n/shown.h"
#include "platform/shell/window.h"

namespace kestrune::desktop {

namespace {

// Set while a quit that came through the system or the shell's own quit path has
// not yet been seen by the close hook.
std::atomic<int32_t> system_quit_flag{0};
// Whether the start-up hook has passed the appearance gate and so installed the
// system-quit hook; until then a system quit sets no flag.
std::atomic<bool> system_quit_hook_installed{false};

}  // namespace

namespace {

// How the owners made before the tab steps start a task among the tabs' builds and
// saves; it reaches the steps only when it runs.
TabSteps::GoFn GoAmongTabTasks(App& app) {
  return [&app](std::string label, std::function<void()> fn) {
    app.tab_steps().Go(std::move(label), std::move(fn));
  };
}

}  // namespace

App::App(AppServices services)
    : services_(std::move(services)),
      window_controls_(std::make_unique<WindowControls>(WindowControls::Options{
          .window = [this] { return window(); },
          .before_close = [this](shell::Window& w) { return BeforeClose(w); },
          .shutdown_for_exit = [this] { ShutdownForExit(); },
          .send_notification =
              [this](const std::string& body) { controllers_->sink().SendNotification(body); },
          .menu = [this] { return Menu(); },
      })),
      tab_host_(WireTabHost(registry_, std::move(services_.tab_seams), services_.workspace_changes.get(), *this)),
      shutdown_(std::make_unique<AppShutdown>(
          *this, registry_, *tab_host_,
          AppShutdown::Options{
              .forget_window = [this] { window_ = nullptr; },
          })),
      tab_runtimes_(WireTabRuntimes(registry_, *tab_host_, *services_.sessions, services_.workspace_changes.get(),
                                    *this, [this]() -> MemoryPanel& { return session_pages_->memory(); })),
      workspace_files_(
          std::make_unique<WorkspaceFiles>(WorkspaceFiles::Options{[this] { return window(); }, &SystemClock()})),
      tab_status_(WireTabStatus(registry_, *tab_host_,
                                [this](std::string_view path) { return workspace_files_->RevealPath(path); })),
      events_(WireAppEvents(
          registry_, *this, [this] { return services_.sessions.get(); }, [this] { return services_.island.get(); })),
      tab_persistence_(WireTabPersistence(registry_, *tab_host_, *services_.sessions, *events_, *this)),
      workspace_review_(std::make_unique<WorkspaceReviewPage>(
          registry_, tab_runtimes_->shared_hosts(),
          WorkspaceReviewPage::Options{
              .workspace_base_for_tab =
                  [this](std::string_view tab_id) { return workspace_files_->WorkspaceBaseForTab(tab_id); },
              .change_snapshots = [this]() -> WorkspaceChangeSnapshotCache* {
                return services_.workspace_changes ? services_.workspace_changes->Snapshots() : nullptr;
              },
              .emit = [this](std::string_view name,
                             Json payload) { events_->EmitRuntimeEvent(name, std::move(payload)); },
          })),
      turns_(WireTabTurns(registry_, *tab_host_, *services_.sessions, *tab_runtimes_, *tab_persistence_, *events_,
                          *this)),
      session_pages_(std::make_unique<SessionPages>(
          registry_, *tab_host_, tab_runtimes_->bindings(), tab_runtimes_->detached(),
          tab_persistence_->file(), *events_,
          SessionPages::Options{
              .begin_overview_hard_invalidation =
                  [this] { return settings_->overview().BeginSettingsOverviewHardInvalidation(); },
              .rename_topic =
                  [this](std::string_view topic_id, std::string_view title) {
                    return topics_and_projects_->RenameTopic(topic_id, title);
                  },
              .rebind_tab_to_loaded_session_locked =
                  [this](const std::shared_ptr<WorkspaceTab>& tab, std::string_view session_path,
                         std::shared_ptr<agent::Session> loaded) {
                    return controllers_->builds().RebindTabToLoadedSessionPathLocked(tab, session_path,
                                                                                   std::move(loaded));
                  },
              .island = [this] { return services_.island.get(); },
              .save_credential =
                  [this](std::string_view name, std::string_view value) {
                    return settings_->writes().SaveProviderCredential(name, value);
                  },
              .rebuild_tabs =
                  [this](const std::function<bool(const config::ProviderEntry&)>& connected) {
                    controllers_->builds().RebuildTabsForConnection(connected);
                  },
          })),
      controllers_(WireTabControllers(registry_, *tab_host_, *tab_runtimes_, *tab_persistence_, *events_,
                                      TabBuildAbove{.workspace_review = *workspace_review_,
                                                    .sessions = services_.sessions,
                                                    .settings = *services_.settings,
                                                    .workspace_changes = services_.workspace_changes.get(),
                                                    .overview = services_.overview},
                                      *this)),
      bot_forward_tasks_(std::make_unique<TaskGroup>()),
      tasks_(std::make_unique<GuardedTasks>()),
      tab_steps_(std::make_unique<TabSteps>(registry_, tab_persistence_->snapshots(), *bot_forward_tasks_)),
      tab_agent_settings_(WireTabAgentSettings(registry_, *tab_host_, *tab_persistence_, *tab_runtimes_,
                                               *controllers_, *services_.sessions, *this)),
      settings_(std::make_unique<SettingsArea>(
          registry_, *tab_host_, services_.overview,
          SettingsArea::Owners{.workspace_files = *workspace_files_,
                               .tab_agent_settings = *tab_agent_settings_,
                               .snapshots = tab_persistence_->snapshots(),
                               .builds = controllers_->builds(),
                               .bindings = tab_runtimes_->bindings(),
                               .sessions = *services_.sessions,
                               .route = *this,
                               .window_controls = *window_controls_,
                               .events = *events_,
                               .appearance = services_.appearance},
          SettingsArea::Options{
              .window = [this] { return window(); },
              .bot_pages = [this]() -> BotPages& { return *bot_pages_; },
              .apply_single_surface_tab_policy =
                  [this] { return tab_ends_->closing().ApplySingleSurfaceTabPolicy(); },
              .new_own_overview = [this] { return NewAppSettingsOverviewManager(*this); },
          })),
      tab_ends_(std::make_unique<TabEnds>(
          registry_, *tab_host_,
          TabEnds::Owners{.persistence = *tab_persistence_,
                          .runtimes = *tab_runtimes_,
                          .overview = settings_->overview(),
                          .writes = settings_->writes(),
                          .controllers = *controllers_,
                          .prompt_history = session_pages_->prompts(),
                          .events = *events_,
                          .turns = *turns_,
                          .sessions = *services_.sessions,
                          .route = *this},
          TabEnds::Options{
              .delete_topic_entries =
                  [this](const std::string& id) { return topics_and_projects_->DeleteTopicEntries(id); },
              .window = [this] { return window(); },
              .island = [this] { return services_.island.get(); },
          })),
      rewind_pages_(std::make_unique<RewindPages>(registry_)),
      bot_pages_(std::make_unique<BotPages>(
          registry_,
          BotPages::AppParts{.tasks = *tasks_,
                             .runtime_started = runtime_started_,
                             .tab_facts_locked = [this] { return settings_->writes().SettingsScopeTabFactsLocked(); },
                             .writes = settings_->writes(),
                             .host = *tab_host_,
                             .bots = services_.bots.get(),
                             .refresh_bot_runtime = [this] { services_.bots->RefreshBotRuntime(*bot_pages_); }})) {
  if (!services_.knowledge) services_.knowledge = own_knowledge_ = std::make_shared<KnowledgeDesktop>(*this);
  // Its titler judges a model title's exchange through the knowledge bridge, so it is
  // made after the bridge.
  topics_and_projects_ = std::make_unique<TopicsAndProjects>(
      registry_, *services_.sessions, *services_.knowledge,
      TopicsAndProjects::Options{
          .project_tree_changed = [this] { events_->EmitProjectTreeChanged(); },
          .window = [this] { return window(); },
          .open_project_topic = [this](std::string_view root,
                                       std::string_view topic_id) -> Result<std::string> {
            Result<TabMeta> tab = settings_->writes().SingleSurfaceLayoutEnabled()
                                      ? tab_ends_->closing().ActivateTopic("project", root, topic_id, "")
                                      : tab_runtimes_->opening().OpenProjectTab(root, topic_id);
            if (!tab) return Fail(tab.error());
            return tab->workspace_root;
          },
          .known_session_dirs = [this] { return tab_runtimes_->bindings().KnownSessionDirs(); },
          .go = GoAmongTabTasks(*this),
      });
  workspace_files_->SetScope(
      TabRegistryWorkspaceScope(registry_, tab_runtimes_->bindings(), controllers_->builds()));
  island_page_ = std::make_unique<IslandPage>(
      registry_, *window_controls_, *events_,
      IslandPage::Options{.window = [this] { return window(); },
                          .island = [this] { return services_.island.get(); }});
  if (services_.island) island_page_->Attach(*services_.island);
  const BoundServiceHost bound_host{
      .window = [this] { return window(); },
      .quit = [this] { window_controls_->QuitApp(); },
      .active_workspace_root = [this] { return workspace_files_->ActiveWorkspaceRoot(); },
      .start_runtime = [this] { StartAuthenticatedRuntime(); },
      .settings_write_mu = &settings_->writes().SettingsWriteMutex(),
  };
  for (BoundService* service : JoinedServices()) service->Join(bound_host);
}

std::vector<BoundService*> App::JoinedServices() const {
  std::vector<BoundService*> out;
  for (BoundService* s : {static_cast<BoundService*>(services_.updater.get()),
                          static_cast<BoundService*>(services_.voice.get()),
                          static_cast<BoundService*>(services_.account.get())})
    if (s) out.push_back(s);
  return out;
}

App::~App() {
  // The account's refresh reaches the window through this App.
  for (BoundService* service : JoinedServices()) service->Leave();
  // The island's timers and watcher reach this App through its host until here.
  if (services_.island) services_.island->SetHost(nullptr);
  // The scheduler's runs call into this App; a test's App may never have shut down.
  if (services_.bots) services_.bots->StopScheduler();
  // Its jobs read the session directories and send events through this App.
  settings_->overview().ShutdownOwnOverview();
  // A model title waiting for its reply would hold the tab tasks up to its deadline.
  topics_and_projects_->titler().CancelRequests();
  // An event on its way may start a task, and a task may deliver an event.
  events_->WaitSinkEmits();
  tasks_->Wait();
  // A scheduled run's forwarders send through the chat gateway stopped below; what
  // they still hold queued at exit is dropped.
  tab_steps_->BotForwardTasks().Cancel();
  (void)tab_steps_->BotForwardTasks().Wait();
  // The chat gateway's callbacks write through this App; once its refresh tasks have
  // ended, no gateway may outlive it (a test's App may never have shut down).
  if (services_.bots) services_.bots->StopBotRuntime("stopped", "bot runtime stopped");
  // A delayed removal uses the App's state when it ends: a trash announces the tree,
  // and both end their session's telemetry retry.
  tab_ends_->removal_steps().WaitSessionCleanups();
  events_->WaitSinkEmits();
  // Controllers let go on their own threads meanwhile are destroyed before the App's
  // state goes; later ones are destroyed where they are let go.
  tab_host_->CloseReaper();
}

void App::RouteToIsland(std::string_view tab_id, std::string_view binding_id, const event::Event& e) {
  if (const auto& island = services_.island) island->HandleEvent(tab_id, binding_id, e);
}

void App::RouteTurnDoneMode(std::string_view tab_id) {
  turns_->modes().FollowControllerMode(tab_id);
}

void App::RouteDetachedIdle(std::string_view tab_id) {
  tab_runtimes_->detached().EndDetachedRuntimeWhenIdle(tab_id);
}

void App::RouteAutosave(const std::string& tab_id) {
  tab_persistence_->snapshots().ScheduleTabSnapshot(tab_id);
}

void App::RouteTelemetry(const std::shared_ptr<WorkspaceTab>& tab, const event::Event& e) {
  controllers_->sink().RecordTabEventTelemetry(tab, e);
}

TabRebuildHost& App::tab_host() { return *tab_host_; }

TabRuntimes& App::ComposedRuntimes() { return *tab_runtimes_; }
AppEvents& App::ComposedEvents() { return *events_; }
TabPersistence& App::ComposedPersistence() { return *tab_persistence_; }
TabControllers& App::ComposedControllers() { return *controllers_; }
TabSteps& App::ComposedSteps() { return *tab_steps_; }
TabAgentSettings& App::ComposedAgentSettings() { return *tab_agent_settings_; }
shell::Window* App::ComposedWindow() const { return window(); }
PromptHistory& App::ComposedPrompts() { return session_pages_->prompts(); }
UserConfigWrites& App::ComposedWrites() { return settings_->writes(); }
UsageOverviewFence& App::ComposedOverview() { return settings_->overview(); }
KnowledgeBridge& App::ComposedKnowledge() { return *services_.knowledge; }

bool App::ComposedAutoTitleTopic(WorkspaceTab& tab) {
  return topics_and_projects_->titler().MaybeAutoTitleTopic(tab);
}

bool App::ComposedAutoTitleTopicFromUserInput(const std::shared_ptr<WorkspaceTab>& tab, std::string_view text) {
  return topics_and_projects_->titler().MaybeAutoTitleTopicFromUserInput(tab, text);
}

const std::string& App::ComposedAppearanceStartupErr() { return settings_->appearance().startup_err(); }

Context App::KnowledgeBootContext() { return tab_host_->BootContext(); }

Error App::KnowledgeWorkspaceNotReady(const WorkspaceTab* tab) const { return turns_->WorkspaceNotReadyErr(tab); }

Error App::KnowledgeRepairUnderReadHold(const std::shared_ptr<WorkspaceTab>& tab,
                                        std::shared_lock<std::shared_mutex>& hold) {
  return controllers_->builds().RepairTabWorkspaceUnderReadHold(tab, hold);
}

void App::KnowledgeIndexTopicForUserTurn(const std::shared_ptr<WorkspaceTab>& tab) {
  turns_->EnsureTabTopicIndexedForUserTurn(tab);
}

void App::KnowledgeAutoTitleFromUserInput(const std::shared_ptr<WorkspaceTab>& tab, std::string_view text) {
  (void)topics_and_projects_->titler().MaybeAutoTitleTopicFromUserInput(tab, text);
}

void MarkSystemQuit() {
  if (system_quit_hook_installed) system_quit_flag.exchange(1);
}

bool ConsumeSystemQuitRequested() {
  return system_quit_flag.exchange(0) != 0;
}

void App::Startup(shell::Window& window) {
  window_ = &window;
  Error appearance_gate;
  {
    LockRankGuard rank(LockRank::kSettingsWrite);
    std::lock_guard lock(settings_->writes().SettingsWriteMutex());
    appearance_gate = services_.appearance->EnsureStartupRecovery();
  }
  if (appearance_gate) {
    settings_->appearance().SetStartupErr("desktop appearance recovery is required");
    return;
  }
  // The shell's quit path (signals, the end of the session, Window::Quit) reaches
  // MarkSystemQuit through its on_system_quit; from now on it sets the flag.
  system_quit_hook_installed = true;
}

void App::BeginWorkingRuntime() {
  if (ControlPlaneURL().empty()) {
    StartAuthenticatedRuntime();
    return;
  }
  if (services_.account) services_.account->Gate();
}

void App::StartAuthenticatedRuntime() {
  shell::Window* w = window();
  if (w == nullptr) return;
  std::call_once(runtime_once_, [&] {
    runtime_started_ = true;
    // The context the tabs' controllers are built and run in: until it exists the
    // settings that rebuild a controller have nothing to build in. It ends at shutdown.
    CancelableContext runtime = WithCancel(Context::Background());
    tab_host_->StartRuntimeContext(std::move(runtime));
    (void)window_controls_->StartTray();
    services_.island->Start(*w);
    services_.bots->StartScheduler(ScheduledPromptUses{
        .topics = *topics_and_projects_,
        .opening = tab_runtimes_->opening(),
        .registry = registry_,
        .agent_settings = *tab_agent_settings_,
        .turns = *turns_,
        .events = *events_,
        .sink = controllers_->sink(),
        .bot_pages = *bot_pages_,
        .steps = *tab_steps_,
        .bots = services_.bots.get(),
    });
    tasks_->Go("restoreOrBuildTabs", [this] {
      // A window whose appearance still needs recovery gets no tabs, and nothing else
      // of the restore runs either; the message the start-up gate left stays for the
      // page.
      if (!settings_->appearance().startup_err().empty()) return;
      // Code-graph servers a crashed run left behind would otherwise hold their
      // workspaces while the restored tabs start their own.
      ReapOrphanCodeGraph();
      EnsureWorkspace();
      if (services_.restore_tabs)
        services_.restore_tabs();
      else
        tab_persistence_->restore().RestoreOrBuildTabs();
      // A review delivery killed between its branch move and the index refresh would
      // leave the person's index behind the branch for a terminal's next commit.
      workspace_review_->FinishInterruptedReviewDeliveries();
    });
    tasks_->Go("refreshBotRuntime", [this] { services_.bots->RefreshBotRuntime(*bot_pages_); });
  });
}

bool App::BeforeClose(shell::Window& window) {
  // One close request consumes every quit that asked for it: a quit from the menu
  // sets both flags, and neither may let a later close through.
  bool forced = window_controls_->ConsumeForceQuit();
  bool system = ConsumeSystemQuitRequested();
  if (forced || system) return false;
  auto loaded = settings_->writes().LoadDesktopUserConfigForRead();
  std::string behaviour = config::DesktopCloseBehavior(loaded ? loaded->config : config::Default());
  if (behaviour != "background") return false;
  window_controls_->SaveWindowStateSync();
  tab_persistence_->snapshots().SnapshotAllTabs();
  window_controls_->HideForBackground(window);
  window_controls_->TellRunningInBackgroundOnce();
  return true;
}

void App::SecondInstanceLaunch() {
  window_controls_->ShowMainWindow();
}

}  // namespace kestrune::desktop
