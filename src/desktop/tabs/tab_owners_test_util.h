// The tab owners of the desktop as the App composes them, without the App: the
// registry, the tab host, the runtimes a tab binds, detaches, opens and shares, the
// tab status queries, the App's events, the tabs file with the restore and the
// snapshots, the turn calls and modes, a tab's controller builds, the tab tasks, a
// tab's agent settings, and the runtime removal steps, blank tabs and closing tabs
// (which the App's tab ends hold, and a composition above that holds the tab ends
// hands in), each made and handed its neighbours by the wiring the App and its tab
// ends make them with (tab_wiring.h). The owners above the tabs are stand-ins: a
// review page that holds no snapshots, skill settings with no profile of their own, a
// knowledge bridge with nothing protected, the usage overview's fence without its
// page (the overview itself only if one is handed in), no automatic titles, a
// workspace change cache that only reads the branch, no file manager to show a path
// in, and the user configuration file edited without the settings' own lock.
//
//   TabOwners owners({.sessions = NewDesktopSessions(), .window = &window});
//   owners.tab_steps().AddTab(tab);
//   owners.controllers().builds().BuildTabController(tab);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/lock.h"
#include "config/roots.h"
#include "config/save.h"
#include "desktop/core/app_events.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/services.h"
#include "desktop/core/user_config_writes.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/blank_tabs.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/reject_hunk_authorities.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_composition.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controller_sink.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_modes.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/tabs/tab_status.h"
#include "desktop/tabs/tab_status_queries.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "desktop/tabs/tab_wiring.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/tabs/tabs_file_store.h"
#include "desktop/tabs/usage_overview_fence.h"
#include "platform/shell/bridge.h"
#include "provenance/reject_records.h"
#include "skill/skill.h"

namespace kestrune::desktop::testing {

// The workspace review page's part a build reads: it holds no change snapshots, so
// it has no hunk to reject.
class NoReviewSnapshots final : public RejectHunkAuthorities {
 public:
  Result<provenance::RejectSnapshotAuthority> ResolveRejectHunkAuthority(std::string_view, std::string_view,
                                                                         std::string_view) override {
    return Fail(Error::New("change snapshot not found"));
  }
};

// The reject authorities a build is handed: the workspace review page's once a
// composition above the tabs hands it, none otherwise.
class ReviewThrough final : public RejectHunkAuthorities {
 public:
  ReviewThrough(RejectHunkAuthorities& none, std::function<RejectHunkAuthorities&()> above)
      : none_(none), above_(std::move(above)) {}
  Result<provenance::RejectSnapshotAuthority> ResolveRejectHunkAuthority(std::string_view tab_id,
                                                                         std::string_view snapshot_id,
                                                                         std::string_view hunk_id) override {
    return (above_ ? above_() : none_).ResolveRejectHunkAuthority(tab_id, snapshot_id, hunk_id);
  }

 private:
  RejectHunkAuthorities& none_;
  std::function<RejectHunkAuthorities&()> above_;
};

// The skill settings of a workspace with no isolated profile: the build keeps the
// controller's own skill roots.
class NoSkillProfiles final : public SettingsService {
 public:
  std::optional<skill::RuntimeProfile> SkillRuntimeProfileForMode(std::string_view, bool) override {
    return std::nullopt;
  }
};

// The knowledge bridge of a desktop with nothing protected: no submission needs an
// authorization.
class NothingProtected final : public KnowledgeBridge {
 public:
  Error RequireSensitiveSubmissionAuthorization(std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  void CloseProtectedKnowledge() override {}
};

// The change cache of a desktop that keeps no change snapshots: a tab's branch is read
// from its repository as the cache reads it.
class BranchOnlyChanges final : public WorkspaceChanges {
 public:
  void CloseTab(std::string_view) override {}
  std::string WorkspaceGitBranch(std::string_view root) override { return desktop::WorkspaceGitBranch(root); }
  void Shutdown() override {}
};

// The usage overview's fence of a desktop with no overview page of its own: the usage
// overview's hard invalidation, and nothing to hold back where there is no overview.
class OverviewOnlyFence final : public UsageOverviewFence {
 public:
  explicit OverviewOnlyFence(const std::shared_ptr<UsageOverview>& overview) : overview_(overview) {}
  std::function<void()> BeginSettingsOverviewHardInvalidation() override {
    if (overview_) return overview_->BeginHardInvalidation();
    return [] {};
  }

 private:
  const std::shared_ptr<UsageOverview>& overview_;
};

// The usage overview's fence the tab owners are handed: the settings' overview page
// once a composition above the tabs hands it, the overview's own otherwise.
class FenceThrough final : public UsageOverviewFence {
 public:
  FenceThrough(UsageOverviewFence& own, std::function<UsageOverviewFence&()> above)
      : own_(own), above_(std::move(above)) {}
  std::function<void()> BeginSettingsOverviewHardInvalidation() override {
    return (above_ ? above_() : own_).BeginSettingsOverviewHardInvalidation();
  }

 private:
  UsageOverviewFence& own_;
  std::function<UsageOverviewFence&()> above_;
};

// The user configuration file as the settings' one write path edits it, at the active
// tab's workspace, without the settings' own write lock and the appearance recovery
// that path runs first.
class UserConfigFile final : public UserConfigWrites {
 public:
  explicit UserConfigFile(TabRegistry& registry) : registry_(registry) {}

  Error ApplyConfigOnly(const ConfigMutation& mutate) override {
    const std::string path = config::UserConfigPath();
    if (path.empty()) return Error::New("no user configuration file");
    const std::string root = ActiveRoot();
    LockRankGuard rank(LockRank::kConfigFile);
    return config::WithFileWriteLock(path, [&]() -> Error {
      DesktopUserConfig loaded = TRY(LoadDesktopUserConfigAtRoot(path, root));
      TRY(mutate(loaded.config));
      return config::SaveToLocked(loaded.config, loaded.path);
    });
  }
  bool SingleSurfaceLayoutEnabled() override {
    const std::string path = config::UserConfigPath();
    if (path.empty()) return true;
    auto loaded = LoadDesktopUserConfigAtRoot(path, ActiveRoot());
    if (!loaded) return true;
    return SingleSurfaceLayoutStyle(config::DesktopLayoutStyle(loaded->config));
  }

 private:
  std::string ActiveRoot() {
    auto tab = registry_.ActiveTab();
    if (!tab) return GlobalTabWorkspaceRoot();
    std::string root;
    {
      auto lock = registry_.LockForReading();
      root = tab->place.workspace_root;
    }
    return strings::TrimSpace(root).empty() ? GlobalTabWorkspaceRoot() : root;
  }

  TabRegistry& registry_;
};

// The write path the tab owners are handed: the settings' own once a composition
// above the tabs hands it, the user configuration file otherwise.
class WritesThrough final : public UserConfigWrites {
 public:
  WritesThrough(UserConfigFile& file, std::function<UserConfigWrites&()> above)
      : file_(file), above_(std::move(above)) {}
  Error ApplyConfigOnly(const ConfigMutation& mutate) override { return To().ApplyConfigOnly(mutate); }
  bool SingleSurfaceLayoutEnabled() override { return To().SingleSurfaceLayoutEnabled(); }

 private:
  UserConfigWrites& To() { return above_ ? above_() : file_; }

  UserConfigFile& file_;
  std::function<UserConfigWrites&()> above_;
};

class TabOwners : public TabComposition {
 public:
  struct Parts {
    std::shared_ptr<SessionsService> sessions = NewDesktopSessions();
    // The window the owners emit into; it outlives them.
    shell::Window* window = nullptr;
    TabSeams seams = {};
    // The floating window a tab's events also go to; it outlives them.
    DynamicIsland* island = nullptr;
    // The write path of a composition above the tabs (the settings'), reached only
    // once a tab is at work; the user configuration file when unset.
    std::function<UserConfigWrites&()> writes = {};
    // The skill settings a build reads; a workspace with no isolated profile when unset.
    std::shared_ptr<SettingsService> settings = nullptr;
    // The knowledge bridge of a composition above the tabs, reached only once a turn
    // is submitted; one with nothing protected when unset.
    std::function<KnowledgeBridge&()> knowledge = {};
    // Shows a path in the person's file manager, as the workspace files above the
    // tabs do; refused when unset.
    std::function<Error(std::string_view path)> reveal_path = {};
    // The change cache of a composition above the tabs (the program's snapshot
    // cache); one that only reads the branch when unset.
    std::shared_ptr<WorkspaceChanges> workspace_changes = nullptr;
    // The workspace review page of a composition above the tabs, which a build's
    // reject resolver asks once a tab is at work; no change snapshots when unset.
    std::function<RejectHunkAuthorities&()> workspace_review = {};
    // The composer's prompt history of a composition above the tabs (the session
    // pages'), reached only once a tab is at work; the owners' own when unset.
    std::function<PromptHistory&()> prompts = {};
    // The memory panel the session bindings' page rows accept a skill suggestion
    // through; unset where those rows are not bound.
    std::function<MemoryPanel&()> memory = {};
    // The usage overview a build records into and the fence stands over; none when
    // unset.
    std::shared_ptr<UsageOverview> overview = nullptr;
    // The usage overview's fence of a composition above the tabs (the settings'
    // overview page), reached only once a tab is at work; the overview's own when
    // unset.
    std::function<UsageOverviewFence&()> fence = {};
  };

  TabOwners() : TabOwners(Parts{}) {}
  explicit TabOwners(Parts parts) : TabOwners(std::move(parts), true) {}

 protected:
  // For a composition above that holds the ends of tabs as the App does (its tab ends
  // make their own runtime removal steps, blank tabs and closing): the owners make none
  // of these, and the composition hands its own with HoldEnds before any tab is at
  // work, and waits for its delayed removals before they go.
  struct EndsAbove {};
  TabOwners(Parts parts, EndsAbove) : TabOwners(std::move(parts), false) {}
  void HoldEnds(RuntimeRemovalSteps& removal_steps, BlankTabs& blank_tabs, TabClosing& closing) {
    removal_steps_at_ = &removal_steps;
    blank_tabs_at_ = &blank_tabs;
    closing_at_ = &closing;
  }

 private:
  TabOwners(Parts parts, bool own_ends)
      : sessions_(std::move(parts.sessions)),
        window_(parts.window),
        reveal_path_(std::move(parts.reveal_path)),
        island_(parts.island),
        settings_(std::move(parts.settings)),
        knowledge_above_(std::move(parts.knowledge)),
        changes_above_(std::move(parts.workspace_changes)),
        review_through_(review_, std::move(parts.workspace_review)),
        prompts_above_(std::move(parts.prompts)),
        overview_(std::move(parts.overview)),
        fence_(overview_only_, std::move(parts.fence)),
        writes_(file_writes_, std::move(parts.writes)),
        host_(WireTabHost(registry_, std::move(parts.seams), Changes(), *this)),
        runtimes_(WireTabRuntimes(registry_, *host_, *sessions_, Changes(), *this, std::move(parts.memory))),
        tab_status_(WireTabStatus(registry_, *host_,
                                  [this](std::string_view path) {
                                    return reveal_path_ ? reveal_path_(path)
                                                        : Error::New("no file manager to show the path in");
                                  })),
        events_(WireAppEvents(
            registry_, *this, [this] { return sessions_.get(); }, [this] { return island_; })),
        persistence_(WireTabPersistence(registry_, *host_, *sessions_, *events_, *this)),
        turns_(WireTabTurns(registry_, *host_, *sessions_, *runtimes_, *persistence_, *events_, *this)),
        prompts_(std::make_unique<PromptHistory>(
            [this] { return runtimes_->bindings().ActiveSessionDir(); },
            [this](std::string_view dir) { return runtimes_->bindings().ActiveSessionPath(dir); })),
        controllers_(WireTabControllers(registry_, *host_, *runtimes_, *persistence_, *events_,
                                        TabBuildAbove{.workspace_review = review_through_,
                                                      .sessions = sessions_,
                                                      .settings = settings_ ? *settings_ : skills_,
                                                      .workspace_changes = Changes(),
                                                      .overview = overview_},
                                        *this)),
        bot_forward_tasks_(std::make_unique<TaskGroup>()),
        steps_(std::make_unique<TabSteps>(registry_, persistence_->snapshots(), *bot_forward_tasks_)),
        agent_settings_(
            WireTabAgentSettings(registry_, *host_, *persistence_, *runtimes_, *controllers_, *sessions_, *this)),
        removal_steps_(own_ends ? OwnRemovalSteps() : nullptr),
        blank_tabs_(own_ends ? WireBlankTabs(registry_, *host_, Below()) : nullptr),
        closing_(own_ends ? WireTabClosing(registry_, *host_, *blank_tabs_, *removal_steps_, Below(),
                                           [this] { return island_; })
                          : nullptr),
        removal_steps_at_(removal_steps_.get()),
        blank_tabs_at_(blank_tabs_.get()),
        closing_at_(closing_.get()) {}

 public:
  TabOwners(const TabOwners&) = delete;
  TabOwners& operator=(const TabOwners&) = delete;

  // As the App goes: the delayed removals, the events on their way and the forwarders
  // first, then the controllers let go on other threads, before any owner goes.
  ~TabOwners() override {
    if (removal_steps_) removal_steps_->WaitSessionCleanups();
    events_->WaitSinkEmits();
    steps_->BotForwardTasks().Cancel();
    (void)steps_->BotForwardTasks().Wait();
    events_->WaitSinkEmits();
    host_->CloseReaper();
  }

  // Named as the App names them, so a test reads the same over either.
  TabRegistry& tab_registry() { return registry_; }
  AppTabHost& tab_host() { return *host_; }
  TabRuntimes& tab_runtimes() { return *runtimes_; }
  AppEvents& events() { return *events_; }
  TabPersistence& tab_persistence() { return *persistence_; }
  TabTurns& turns() { return *turns_; }
  PromptHistory& prompts() { return prompts_above_ ? prompts_above_() : *prompts_; }
  TabStatusQueries& tab_status() { return *tab_status_; }
  TabControllers& controllers() { return *controllers_; }
  TabSteps& tab_steps() { return *steps_; }
  TabAgentSettings& tab_agent_settings() { return *agent_settings_; }
  SessionsService& sessions() { return *sessions_; }
  // The App reaches these three through its tab ends (tab_ends.h).
  RuntimeRemovalSteps& removal_steps() { return *removal_steps_at_; }
  BlankTabs& blank_tabs() { return *blank_tabs_at_; }
  TabClosing& closing() { return *closing_at_; }
  UserConfigWrites& writes() { return writes_; }
  // The change cache the owners are handed.
  WorkspaceChanges& workspace_changes() { return *Changes(); }
  // The floating window the owners' events also go to; none when unset.
  DynamicIsland* island() const { return island_; }
  // The usage overview's fence the owners are handed.
  UsageOverviewFence& overview_fence() { return fence_; }
  // The window the owners emit into; none before the shell starts.
  shell::Window* window() const { return window_; }

  // The tabs' part of the App's shutdown: their tasks end, then their sinks are let go
  // with their event queues closed, and their controllers closed.
  void CloseTabs() {
    steps_->WaitTabTasks();
    for (const auto& tab : registry_.OrderedTabs()) {
      if (tab->sink) {
        tab->sink->Detach();
        tab->sink->runtime_events().Close();
      }
      if (tab->ctrl) tab->ctrl->Close();
    }
  }
  // The end of the App's shutdown: the window is forgotten and the page's event queue
  // closed, so that the window may go once this returns (what was on its way to it
  // has arrived).
  void ForgetWindow() {
    window_ = nullptr;
    events_->runtime_events().Close();
  }

  // The window from now on, as the shell's start hands it to the App; set before
  // any tab is at work.
  void SetWindow(shell::Window* window) { window_ = window; }

  // The page methods of these owners that the tabs library binds, as the App binds
  // them.
  shell::Methods Methods() {
    shell::Methods m;
    runtimes_->opening().AddMethods(m);
    turns_->AddMethods(m);
    agent_settings_->AddMethods(m);
    blank_tabs().AddMethods(m);
    closing().AddMethods(m);
    tab_status_->AddMethods(m);
    return m;
  }

 private:
  WorkspaceChanges* Changes() { return changes_above_ ? changes_above_.get() : &changes_; }

  std::unique_ptr<RuntimeRemovalSteps> OwnRemovalSteps() {
    return WireRuntimeRemovalSteps(
        registry_, *host_, Below(),
        RemovalStepsAbove{
            .activate_topic =
                [this](std::string_view scope, std::string_view root, std::string_view topic_id,
                       std::string_view session_path) {
                  return closing_->ActivateTopic(scope, root, topic_id, session_path);
                },
            // The session resets' and removals' test steps, which none of these sets.
            .cleanup_pending_mark = [] { return std::function<Error(const std::string&, const std::string&)>(); },
            .teardown_grace = [] { return std::optional<std::chrono::nanoseconds>(); },
            .island = [this] { return island_; },
        });
  }

  TabEndsBelow Below() {
    return TabEndsBelow{.persistence = *persistence_,
                        .runtimes = *runtimes_,
                        .controllers = *controllers_,
                        .overview = fence_,
                        .writes = writes_,
                        .sessions = *sessions_,
                        .events = *events_};
  }

  // The composition the owners reach, as the App composes them, with the stand-ins
  // above the tabs.
  TabRuntimes& ComposedRuntimes() override { return *runtimes_; }
  AppEvents& ComposedEvents() override { return *events_; }
  TabPersistence& ComposedPersistence() override { return *persistence_; }
  TabControllers& ComposedControllers() override { return *controllers_; }
  TabSteps& ComposedSteps() override { return *steps_; }
  TabAgentSettings& ComposedAgentSettings() override { return *agent_settings_; }
  shell::Window* ComposedWindow() const override { return window_; }
  PromptHistory& ComposedPrompts() override { return prompts_above_ ? prompts_above_() : *prompts_; }
  UserConfigWrites& ComposedWrites() override { return writes_; }
  UsageOverviewFence& ComposedOverview() override { return fence_; }
  KnowledgeBridge& ComposedKnowledge() override { return knowledge_above_ ? knowledge_above_() : knowledge_; }
  bool ComposedAutoTitleTopic(WorkspaceTab&) override { return false; }
  bool ComposedAutoTitleTopicFromUserInput(const std::shared_ptr<WorkspaceTab>&, std::string_view) override {
    return false;
  }
  const std::string& ComposedAppearanceStartupErr() override { return appearance_startup_err_; }

  // The route of the tabs' event sinks, as the App routes them.
  const TabRegistry& RouteTabs() const override { return registry_; }
  AppEvents& RouteEvents() override { return *events_; }
  SessionsService* RouteSessions() override { return sessions_.get(); }
  void RouteToIsland(std::string_view tab_id, std::string_view binding_id, const event::Event& e) override {
    if (island_) island_->HandleEvent(tab_id, binding_id, e);
  }
  void RouteTurnDoneMode(std::string_view tab_id) override { turns_->modes().FollowControllerMode(tab_id); }
  void RouteDetachedIdle(std::string_view tab_id) override {
    runtimes_->detached().EndDetachedRuntimeWhenIdle(tab_id);
  }
  void RouteAutosave(const std::string& tab_id) override { persistence_->snapshots().ScheduleTabSnapshot(tab_id); }
  void RouteTelemetry(const std::shared_ptr<WorkspaceTab>& tab, const event::Event& e) override {
    controllers_->sink().RecordTabEventTelemetry(tab, e);
  }

  std::shared_ptr<SessionsService> sessions_;
  shell::Window* window_;
  const std::function<Error(std::string_view path)> reveal_path_;
  DynamicIsland* island_;
  const std::string appearance_startup_err_;
  NoReviewSnapshots review_;
  NoSkillProfiles skills_;
  const std::shared_ptr<SettingsService> settings_;
  NothingProtected knowledge_;
  const std::function<KnowledgeBridge&()> knowledge_above_;
  BranchOnlyChanges changes_;
  const std::shared_ptr<WorkspaceChanges> changes_above_;
  ReviewThrough review_through_;
  const std::function<PromptHistory&()> prompts_above_;
  const std::shared_ptr<UsageOverview> overview_;
  OverviewOnlyFence overview_only_{overview_};
  FenceThrough fence_;

  TabRegistry registry_;
  UserConfigFile file_writes_{registry_};
  WritesThrough writes_;
  std::unique_ptr<AppTabHost> host_;
  std::unique_ptr<TabRuntimes> runtimes_;
  std::unique_ptr<TabStatusQueries> tab_status_;
  std::unique_ptr<AppEvents> events_;
  std::unique_ptr<TabPersistence> persistence_;
  std::unique_ptr<TabTurns> turns_;
  std::unique_ptr<PromptHistory> prompts_;
  std::unique_ptr<TabControllers> controllers_;
  std::unique_ptr<TaskGroup> bot_forward_tasks_;
  std::unique_ptr<TabSteps> steps_;
  std::unique_ptr<TabAgentSettings> agent_settings_;
  std::unique_ptr<RuntimeRemovalSteps> removal_steps_;
  std::unique_ptr<BlankTabs> blank_tabs_;
  std::unique_ptr<TabClosing> closing_;
  // The owners' own ends, or those of the composition above (HoldEnds).
  RuntimeRemovalSteps* removal_steps_at_;
  BlankTabs* blank_tabs_at_;
  TabClosing* closing_at_;
};

}  // namespace kestrune::desktop::testing
