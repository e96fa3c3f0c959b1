/*
 * Builds the owners that make up the tab subsystem and connects them to one another. An owner that
 * already exists is passed by reference; one that may come later is reached through a lambda that
 * asks the TabComposition when it is called, so owners that need each other can be built in turn.
 * The parameters set the order: the host precedes the runtimes and the persistence, these precede
 * the controllers, and the controllers precede the agent settings and the owners that close or
 * remove tabs. The composition and whatever is captured by reference must outlive the objects
 * built here.
 */
#include "desktop/tabs/tab_wiring.h"

#include <set>
#include <shared_mutex>
#include <utility>

#include "base/context.h"
#include "desktop/core/app_events.h"
#include "desktop/core/user_config_writes.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/blank_tabs.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controller_sink.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_restore.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/tabs/tab_status_queries.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "desktop/tabs/tabs_file_store.h"
#include "desktop/tabs/usage_overview_fence.h"

namespace kestrune::desktop {

namespace {

// How the owners made before the tab steps start a task among the tabs' builds and
// saves; it reaches the steps only when it runs.
TabSteps::GoFn WiredGo(TabComposition& c) {
  // c is captured by reference and asked for the steps on each call, so the function may be stored
  // before the steps exist but may run only once they do.
  return [&c](std::string label, std::function<void()> fn) { c.ComposedSteps().Go(std::move(label), std::move(fn)); };
}

std::function<shell::Window*()> WiredWindow(const TabComposition& c) {
  // Asks for the window on every call instead of keeping the pointer, so an owner built before the
  // window exists still gets the current one later.
  return [&c] { return c.ComposedWindow(); };
}

}  // namespace

// The runtimes and the persistence take the host as an argument, yet the host needs the opening,
// shared hosts and tabs file that they own. The lambdas break that circle; none of those may be
// called until its owner is in place.
std::unique_ptr<AppTabHost> WireTabHost(TabRegistry& registry, TabSeams seams, WorkspaceChanges* workspace_changes,
                                        TabComposition& c) {
  // The lambdas that hand out an owner spell out a reference return type. Without it the type
  // would be deduced as a value, and the caller would not get the owner itself.
  return std::make_unique<AppTabHost>(
      registry, std::move(seams),
      AppTabHost::Options{
          .tabs_file = [&c]() -> TabsFileStore& { return c.ComposedPersistence().file(); },
          .opening = [&c]() -> TabOpening& { return c.ComposedRuntimes().opening(); },
          .shared_hosts = [&c]() -> SharedHosts& { return c.ComposedRuntimes().shared_hosts(); },
          .events = [&c]() -> AppEvents& { return c.ComposedEvents(); },
          .window = WiredWindow(c),
          .workspace_changes = workspace_changes,
      });
}

// The controllers take the runtimes as an argument, so the runtimes can reach the builds and the
// sink only through c, at the time of the call. The host and sessions are direct references and
// must exist already.
std::unique_ptr<TabRuntimes> WireTabRuntimes(TabRegistry& registry, AppTabHost& host, SessionsService& sessions,
                                             WorkspaceChanges* workspace_changes, TabComposition& c,
                                             std::function<MemoryPanel&()> memory) {
  return std::make_unique<TabRuntimes>(
      registry, host, sessions, workspace_changes, c,
      TabRuntimes::Options{
          .go = WiredGo(c),
          .prompt_history = [&c]() -> PromptHistory& { return c.ComposedPrompts(); },
          .memory = std::move(memory),
          .snapshots = [&c]() -> TabSnapshots& { return c.ComposedPersistence().snapshots(); },
          .tabs_file = [&c]() -> TabsFileStore& { return c.ComposedPersistence().file(); },
          .restore = [&c]() -> TabRestore& { return c.ComposedPersistence().restore(); },
          .builds = [&c]() -> TabControllerBuilds& { return c.ComposedControllers().builds(); },
          .sink = [&c]() -> TabControllerSink& { return c.ComposedControllers().sink(); },
          .events = [&c]() -> AppEvents& { return c.ComposedEvents(); },
          .begin_overview_hard_invalidation =
              [&c] { return c.ComposedOverview().BeginSettingsOverviewHardInvalidation(); },
          .window = WiredWindow(c),
      });
}

std::unique_ptr<TabStatusQueries> WireTabStatus(TabRegistry& registry, AppTabHost& host,
                                                std::function<Error(std::string_view path)> reveal_path) {
  // The boot context is fetched from the host each time the lambda runs rather than stored here,
  // so the host must outlive the queries.
  return std::make_unique<TabStatusQueries>(registry, std::move(reveal_path), [&host] { return host.BootContext(); });
}

// sessions and island are functions returning pointers, so the events can be built without either
// at hand. The persistence, turns and controllers take the finished AppEvents by reference, which
// puts this step before theirs.
std::unique_ptr<AppEvents> WireAppEvents(TabRegistry& registry, TabComposition& c,
                                         std::function<SessionsService*()> sessions,
                                         std::function<DynamicIsland*()> island) {
  return std::make_unique<AppEvents>(
      registry,
      AppEvents::Options{.window = WiredWindow(c), .sessions = std::move(sessions), .island = std::move(island)});
}

// TabSteps is built over the snapshots this persistence owns, so the steps cannot exist yet; go
// and add_tab therefore look them up through c. The controllers take the persistence too, which is
// why start_controller_build is also a lambda.
std::unique_ptr<TabPersistence> WireTabPersistence(TabRegistry& registry, AppTabHost& host, SessionsService& sessions,
                                                   AppEvents& events, TabComposition& c) {
  return std::make_unique<TabPersistence>(
      registry, host, sessions, events, c,
      TabPersistence::Options{
          .go = WiredGo(c),
          .auto_title_topic = [&c](WorkspaceTab& tab) { return c.ComposedAutoTitleTopic(tab); },
          .window = WiredWindow(c),
          .appearance_startup_err = [&c]() -> const std::string& { return c.ComposedAppearanceStartupErr(); },
          .single_surface_layout = [&c] { return c.ComposedWrites().SingleSurfaceLayoutEnabled(); },
          .add_tab = [&c](std::shared_ptr<WorkspaceTab> tab) { c.ComposedSteps().AddTab(std::move(tab)); },
          .start_controller_build =
              [&c](const std::shared_ptr<WorkspaceTab>& tab) {
                c.ComposedControllers().builds().StartTabControllerBuild(tab);
              },
      });
}

// The session bindings and the tabs file are direct references, so the runtimes and the
// persistence must be built before the turns and outlive them. The controllers and the agent
// settings are looked up at each call and may be built later.
std::unique_ptr<TabTurns> WireTabTurns(TabRegistry& registry, AppTabHost& host, SessionsService& sessions,
                                       TabRuntimes& runtimes, TabPersistence& persistence, AppEvents& events,
                                       TabComposition& c) {
  return std::make_unique<TabTurns>(
      registry, host, sessions, runtimes.bindings(), persistence.file(), events,
      TabTurns::Options{
          .knowledge = [&c]() -> KnowledgeBridge& { return c.ComposedKnowledge(); },
          .repair_tab_workspace_under_read_hold =
              [&c](const std::shared_ptr<WorkspaceTab>& tab, std::shared_lock<std::shared_mutex>& hold) {
                // hold goes on by reference, so the repair works on the caller's own read hold; a
                // shared_lock cannot be copied.
                return c.ComposedControllers().builds().RepairTabWorkspaceUnderReadHold(tab, hold);
              },
          .auto_title_topic_from_user_input =
              [&c](const std::shared_ptr<WorkspaceTab>& tab, std::string_view text) {
                return c.ComposedAutoTitleTopicFromUserInput(tab, text);
              },
          .run_effort_command_for_tab =
              [&c](std::string_view tab_id, std::string_view text) {
                return c.ComposedAgentSettings().RunEffortCommandForTab(tab_id, text);
              },
      });
}

// The owners are bound now, from the finished runtimes and persistence and from the services that
// above names; above itself is only read during this call. Starting a task and finding the window
// stay lookups through c.
std::unique_ptr<TabControllers> WireTabControllers(TabRegistry& registry, AppTabHost& host, TabRuntimes& runtimes,
                                                   TabPersistence& persistence, AppEvents& events,
                                                   const TabBuildAbove& above, TabComposition& c) {
  return std::make_unique<TabControllers>(
      registry, host,
      TabControllerBuilds::Owners{.detached = runtimes.detached(),
                                  .bindings = runtimes.bindings(),
                                  .telemetry_retries = runtimes.telemetry_retries(),
                                  .shared_hosts = runtimes.shared_hosts(),
                                  .snapshots = persistence.snapshots(),
                                  .events = events,
                                  .workspace_review = above.workspace_review,
                                  .sessions = above.sessions,
                                  .settings = above.settings,
                                  .workspace_changes = above.workspace_changes,
                                  .overview = above.overview,
                                  .route = c},
      TabControllers::Options{
          .go = WiredGo(c),
          .release_tab_shared_host_locked = [&host](WorkspaceTab& tab) { host.ReleaseTabSharedHostLocked(tab); },
          .window = WiredWindow(c),
      });
}

// Takes the controllers' builds directly, which puts this step after WireTabControllers. The turns
// reach the result through ComposedAgentSettings, so a tab's effort command can run only once the
// composition holds it.
std::unique_ptr<TabAgentSettings> WireTabAgentSettings(TabRegistry& registry, AppTabHost& host,
                                                       TabPersistence& persistence, TabRuntimes& runtimes,
                                                       TabControllers& controllers, SessionsService& sessions,
                                                       TabComposition& c) {
  return std::make_unique<TabAgentSettings>(
      registry, host,
      TabAgentSettings::Owners{.tabs_file = persistence.file(),
                               .snapshots = persistence.snapshots(),
                               .bindings = runtimes.bindings(),
                               .builds = controllers.builds(),
                               .sessions = sessions,
                               .route = c},
      TabAgentSettings::Options{
          .writes = [&c]() -> UserConfigWrites& { return c.ComposedWrites(); },
          .overview = [&c]() -> UsageOverviewFence& { return c.ComposedOverview(); },
          .window = WiredWindow(c),
      });
}

// above is taken by value so that its functions can be moved into the options, while below is only
// read during the call. The objects that below names must outlive the removal steps; the
// TabEndsBelow itself need not.
std::unique_ptr<RuntimeRemovalSteps> WireRuntimeRemovalSteps(TabRegistry& registry, AppTabHost& host,
                                                             const TabEndsBelow& below, RemovalStepsAbove above) {
  return std::make_unique<RuntimeRemovalSteps>(
      registry, host,
      RuntimeRemovalSteps::Owners{.tabs_file = below.persistence.file(),
                                  .bindings = below.runtimes.bindings(),
                                  .detached = below.runtimes.detached(),
                                  .snapshots = below.persistence.snapshots(),
                                  .telemetry_retries = below.runtimes.telemetry_retries(),
                                  .opening = below.runtimes.opening(),
                                  .restore = below.persistence.restore(),
                                  .overview = below.overview,
                                  .writes = below.writes,
                                  .sessions = below.sessions,
                                  .builds = below.controllers.builds()},
      RuntimeRemovalSteps::Options{
          .wait_cancelled_controller_stopped =
              [&detached = below.runtimes.detached()](const control::SessionAPI* ctrl) {
                // detached refers to the object itself, not to below, which may be gone by the
                // time a removal waits for its controller.
                return detached.WaitCancelledControllerStopped(ctrl);
              },
          .release_tab_shared_host_locked = [&host](WorkspaceTab& tab) { host.ReleaseTabSharedHostLocked(tab); },
          .activate_topic = std::move(above.activate_topic),
          .cleanup_pending_mark = std::move(above.cleanup_pending_mark),
          .teardown_grace = std::move(above.teardown_grace),
          .island = std::move(above.island),
      });
}

// Needs no lookup through c, since the owners it uses exist by now. WireTabClosing takes the
// result, so this step comes before it.
std::unique_ptr<BlankTabs> WireBlankTabs(TabRegistry& registry, AppTabHost& host, const TabEndsBelow& below) {
  return std::make_unique<BlankTabs>(registry, host, below.sessions, below.runtimes.bindings(),
                                     below.runtimes.opening(), below.controllers.builds(), below.events);
}

// Takes both blank_tabs and removal_steps by reference, so it follows the two steps that build
// them, and they must outlive it.
std::unique_ptr<TabClosing> WireTabClosing(TabRegistry& registry, AppTabHost& host, BlankTabs& blank_tabs,
                                           RuntimeRemovalSteps& removal_steps, const TabEndsBelow& below,
                                           std::function<DynamicIsland*()> island) {
  return std::make_unique<TabClosing>(
      registry, host, blank_tabs, removal_steps, below.runtimes.opening(), below.runtimes.detached(),
      below.runtimes.bindings(), below.persistence.snapshots(), below.events,
      TabClosing::Options{
          .save_tabs_before_removal_locked =
              [&file = below.persistence.file()](const std::set<std::string>& removed, const std::string& active) {
                // file is bound to the tabs file itself, so the lambda does not depend on below
                // after this call. The save's result goes back to the closing code, which can thus
                // tell whether the save before a removal succeeded.
                return file.SaveTabsBeforeRemovalLocked(removed, active);
              },
          .island = std::move(island),
      });
}

}  // namespace kestrune::desktop
