// How the tab owners are made and handed to each other, written once for every
// composition that holds them: the App, its tab ends, and the compositions of the
// tabs alone that the tabs' tests build. A composition makes the owners with these
// functions in the order they are listed and keeps each in a member of that order;
// what an owner reaches of an owner made after it, or of the owners above the tabs,
// it asks the composition for when it runs (TabComposition), never while the owners
// are made.
//
//   host_ = WireTabHost(registry_, std::move(seams), changes, *this);
//   runtimes_ = WireTabRuntimes(registry_, *host_, *sessions, changes, *this, memory);
//   ...
//   agent_settings_ = WireTabAgentSettings(registry_, *host_, *persistence_, *runtimes_,
//                                          *controllers_, *sessions, *this);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/core/services.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_composition.h"

namespace kestrune::desktop {

class AppEvents;
class AppTabHost;
class BlankTabs;
class MemoryPanel;
class RejectHunkAuthorities;
class TabAgentSettings;
class TabControllers;
class TabPersistence;
class TabRegistry;
class TabRuntimes;
class TabStatusQueries;
class TabTurns;
class UsageOverviewFence;
class UserConfigWrites;

// The runtime context, the reaper and the build seams, over the registry.
std::unique_ptr<AppTabHost> WireTabHost(TabRegistry& registry, TabSeams seams, WorkspaceChanges* workspace_changes,
                                        TabComposition& composition);

// The session bindings, the detached runtimes, the tab opening, the telemetry
// retries and the shared hosts. memory is the memory panel the bindings' page rows
// accept a skill suggestion through; unset where those rows are not bound.
std::unique_ptr<TabRuntimes> WireTabRuntimes(TabRegistry& registry, AppTabHost& host, SessionsService& sessions,
                                             WorkspaceChanges* workspace_changes, TabComposition& composition,
                                             std::function<MemoryPanel&()> memory);

// What the page polls of one tab; reveal_path shows a path in the person's file
// manager.
std::unique_ptr<TabStatusQueries> WireTabStatus(TabRegistry& registry, AppTabHost& host,
                                                std::function<Error(std::string_view path)> reveal_path);

// The events to the page; sessions and island are read when an event goes.
std::unique_ptr<AppEvents> WireAppEvents(TabRegistry& registry, TabComposition& composition,
                                         std::function<SessionsService*()> sessions,
                                         std::function<DynamicIsland*()> island);

// The tabs file, the restore and the snapshots.
std::unique_ptr<TabPersistence> WireTabPersistence(TabRegistry& registry, AppTabHost& host, SessionsService& sessions,
                                                   AppEvents& events, TabComposition& composition);

// The turn API, approvals, questions and modes.
std::unique_ptr<TabTurns> WireTabTurns(TabRegistry& registry, AppTabHost& host, SessionsService& sessions,
                                       TabRuntimes& runtimes, TabPersistence& persistence, AppEvents& events,
                                       TabComposition& composition);

// What a tab's controller builds are handed of the owners above the tabs.
struct TabBuildAbove {
  RejectHunkAuthorities& workspace_review;
  std::shared_ptr<SessionsService> sessions;
  SettingsService& settings;
  WorkspaceChanges* workspace_changes;
  // Read at every build; it outlives the controllers.
  const std::shared_ptr<UsageOverview>& overview;
};

// A tab's controller: its builds, repairs, writer leases and rebinds, and its sink.
std::unique_ptr<TabControllers> WireTabControllers(TabRegistry& registry, AppTabHost& host, TabRuntimes& runtimes,
                                                   TabPersistence& persistence, AppEvents& events,
                                                   const TabBuildAbove& above, TabComposition& composition);

// A tab's goal, approval, model, effort, token and student modes.
std::unique_ptr<TabAgentSettings> WireTabAgentSettings(TabRegistry& registry, AppTabHost& host,
                                                       TabPersistence& persistence, TabRuntimes& runtimes,
                                                       TabControllers& controllers, SessionsService& sessions,
                                                       TabComposition& composition);

// The tab owners the ends of tabs stand on, made before them.
struct TabEndsBelow {
  TabPersistence& persistence;
  TabRuntimes& runtimes;
  TabControllers& controllers;
  UsageOverviewFence& overview;
  UserConfigWrites& writes;
  SessionsService& sessions;
  AppEvents& events;
};

// What the owners above the runtime removal steps answer them: the topic a removal
// moves to, the session resets' and removals' test steps, and the island.
struct RemovalStepsAbove {
  decltype(RuntimeRemovalSteps::Options::activate_topic) activate_topic;
  decltype(RuntimeRemovalSteps::Options::cleanup_pending_mark) cleanup_pending_mark;
  decltype(RuntimeRemovalSteps::Options::teardown_grace) teardown_grace;
  decltype(RuntimeRemovalSteps::Options::island) island;
};

// The runtime removal steps; the waits and the shared hosts' release are the tab
// owners'.
std::unique_ptr<RuntimeRemovalSteps> WireRuntimeRemovalSteps(TabRegistry& registry, AppTabHost& host,
                                                             const TabEndsBelow& below, RemovalStepsAbove above);

// The blank conversations.
std::unique_ptr<BlankTabs> WireBlankTabs(TabRegistry& registry, AppTabHost& host, const TabEndsBelow& below);

// The closing of tabs and the single-surface policy.
std::unique_ptr<TabClosing> WireTabClosing(TabRegistry& registry, AppTabHost& host, BlankTabs& blank_tabs,
                                           RuntimeRemovalSteps& removal_steps, const TabEndsBelow& below,
                                           std::function<DynamicIsland*()> island);

}  // namespace kestrune::desktop
