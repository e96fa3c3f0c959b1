// The ends of tabs and their sessions: the steps that take runtimes down with the
// runtime-removal lock and the delayed removals, the new, cleared, compacted and
// forked sessions of the active tab, the deletion of a session, the trash of a topic
// and the removal of a workspace, the blank conversations a new one reuses and that
// leave no files behind, and the closing of tabs with the single-surface layouts.
// The tabs, the tabs file and the detached runtimes stay the App's.
//
//   TabEnds& ends = app.tab_ends();
//   if (Error err = ends.closing().CloseTab(tab_id)) return err;
//   TRY(ends.removals().DeleteSession(session_path));
//   ends.removal_steps().WaitSessionCleanups();   // the delayed removals have ended
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace kestrune::shell {
class Window;
}  // namespace kestrune::shell

namespace kestrune::desktop {

class AppEvents;
class AppTabHost;
class BlankTabs;
class DynamicIsland;
class PromptHistory;
class Removals;
class RuntimeRemovalSteps;
class SessionResets;
class SessionsService;
class TabClosing;
class TabControllers;
class TabEventRoute;
class TabPersistence;
class TabRegistry;
class TabRuntimes;
class TabTurns;
class UsageOverviewFence;
class UserConfigWrites;

class TabEnds {
 public:
  // The owners its own owners reach: the tabs file, the restore and the snapshots;
  // the bindings, the detached runtimes, the opening and the telemetry retries; the
  // usage overview's fence and the settings writes; the controller builds; the prompt
  // history; the page's events; the turn path's workspace check; the sessions
  // service; and the route the events of a tab made by a reset take. All must
  // outlive it.
  struct Owners {
    TabPersistence& persistence;
    TabRuntimes& runtimes;
    UsageOverviewFence& overview;
    UserConfigWrites& writes;
    TabControllers& controllers;
    PromptHistory& prompt_history;
    AppEvents& events;
    TabTurns& turns;
    SessionsService& sessions;
    TabEventRoute& route;
  };
  // What is reached only when a step runs: the topics' entries, whose owner the App
  // makes after it, the window and the island.
  struct Options {
    std::function<Result<bool>(const std::string& topic_id)> delete_topic_entries;
    std::function<shell::Window*()> window;
    std::function<DynamicIsland*()> island;
  };
  // host releases a tab's shared host and closes a tab's change snapshot; registry's
  // mutex is the App lock. Both must outlive it.
  TabEnds(TabRegistry& registry, AppTabHost& host, Owners owners, Options options);
  TabEnds(const TabEnds&) = delete;
  TabEnds& operator=(const TabEnds&) = delete;
  ~TabEnds();

  // The steps the removals, the resets and the closes share to take runtimes down,
  // the runtime-removal lock, the delayed removals and the clean-up of session files
  // (runtime_removal_steps.h).
  RuntimeRemovalSteps& removal_steps() { return *removal_steps_; }
  // New, cleared and compacted sessions of the active tab, its fork and its
  // summaries (session_resets.h).
  SessionResets& resets() { return *resets_; }
  // Deleting a session, trashing a topic and removing a workspace, with their test
  // steps (removals.h).
  Removals& removals() { return *removals_; }
  // Blank conversations: the reuse of an idle blank tab or topic, and the files of a
  // transient blank session (blank_tabs.h).
  BlankTabs& blank_tabs() { return *blank_tabs_; }
  // Closing tabs and the single-surface layouts (tab_closing.h).
  TabClosing& closing() { return *closing_; }

 private:
  // Holds the runtime-removal lock and the delayed removals, which the App's
  // destructor waits for before any member goes. The resets, the removals and the
  // closing refer to it, so it is made before them and goes after them.
  std::unique_ptr<RuntimeRemovalSteps> removal_steps_;
  // Reaches the session teardown and the delayed removals through the removal steps.
  std::unique_ptr<SessionResets> resets_;
  // Refers to the removal steps, so it is made after them and goes before them; the
  // delayed trashes it starts call into it, and the App's destructor waits for them
  // before any member goes.
  std::unique_ptr<Removals> removals_;
  // Hold no state of their own but the single-surface lock; they refer to the removal
  // steps, so they are made after them and go before them, the closing first since
  // it refers to the blank tabs.
  std::unique_ptr<BlankTabs> blank_tabs_;
  std::unique_ptr<TabClosing> closing_;
};

}  // namespace kestrune::desktop
