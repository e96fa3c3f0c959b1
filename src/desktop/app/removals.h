// The removals of the sidebar: deleting a session, trashing a topic and removing a
// workspace, with the steps that tests replace in them. Each takes the runtimes it
// concerns out of the App and brings them to rest before any file moves, under the
// runtime-removal lock, which closes and prunings hold too. The removal blocks that
// take runtimes out, prepare, tear down and close them, and that lock, are the
// removal steps' (runtime_removal_steps.h), and the App lock is the tab registry's
// mutex.
//
//   Removals& removals = app.tab_ends().removals();
//   TRY(removals.DeleteSession(session_path));  // its files in the trash
//   TRY(removals.TrashTopic(topic_id));         // every session of it, then the topic
//   removals.WaitSessionTrashes();              // the delayed trashes have ended
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

class AppEvents;
class PromptHistory;
class SessionBindings;
class SessionsService;
class TabControllerBuilds;
class TabOpening;
class TabRegistry;
class TabRestore;
class TabSnapshots;
class TelemetryRetries;
class UsageOverviewFence;
struct WorkspaceTab;

// One session file to trash with a topic: its directory, its absolute path and its
// base name (its key inside the trash).
struct TopicTrashTarget {
  std::string dir, session_path, key;
};

class Removals {
 public:
  using ClosedControllers = RuntimeRemovalSteps::ClosedControllers;
  using DestroyHandles = RuntimeRemovalSteps::DestroyHandles;

  // What the App does for it beyond its public face and the removal steps: the
  // steps of its tab list.
  struct Options {
    // With the App lock held for writing: saves the tabs file (TabsFileStore::SaveTabsLocked).
    std::function<Error()> save_tabs_locked;
    // A closed tab's change snapshot goes (AppTabHost::CloseWorkspaceChangeSnapshot).
    std::function<void(const std::string& tab_id)> close_workspace_change_snapshot;
    // The topic's title and list entries go (TopicsAndProjects::DeleteTopicEntries).
    std::function<Result<bool>(const std::string& id)> delete_topic_entries;
  };
  // The owners a removal reaches: the sessions service and the session directories,
  // the tab opening and restore, the snapshots, the telemetry retries, the prompt
  // history, the usage overview's fence, the tab builds and the page's events.
  struct Owners {
    SessionsService& sessions;
    SessionBindings& bindings;
    TabOpening& opening;
    TelemetryRetries& telemetry_retries;
    TabRestore& restore;
    TabSnapshots& snapshots;
    PromptHistory& prompt_history;
    UsageOverviewFence& overview;
    TabControllerBuilds& builds;
    AppEvents& events;
  };
  // runtime_steps gives the removal blocks and the runtime-removal lock that keeps
  // removals, closes and prunings apart; registry's mutex is the App lock. All of
  // them and the owners must outlive it.
  Removals(TabRegistry& registry, RuntimeRemovalSteps& runtime_steps, const Owners& owners, Options options);
  Removals(const Removals&) = delete;
  Removals& operator=(const Removals&) = delete;

  // Deleting a session (removals_session_delete.cpp). Every runtime bound to it leaves the App,
  // is saved, stopped and detached from the file, its background jobs are torn down
  // in every controller of its directory, and then its files move to the trash (or,
  // while jobs outlive their grace, once they end, the session marked meanwhile).
  // path is absolute or relative to the active session directory. Nothing outside
  // the known session directories is ever moved.
  Error DeleteSession(std::string_view session_path);
  // Trashing a topic and removing a workspace close runtimes and tabs
  // (removals_topic_trash.cpp, removals_workspace_remove.cpp).
  // Closes the topic's runtimes, moves its sessions to the trash and deletes it.
  Error TrashTopic(std::string_view topic_id);
  // The sessions of every known directory filed under the topic (not pending
  // clean-up), and those its runtimes show, each once, all validated.
  Result<std::vector<TopicTrashTarget>> TopicTrashTargets(std::string_view topic_id);
  // Closes the workspace's tabs and forgets the project, and never touches its files.
  Error RemoveWorkspace(std::string_view path);

  // The steps of the removals that tests replace to inject faults or watch a race;
  // each unset one runs the normal step.
  struct RemovalSteps {
    // Moves a session into its directory's trash (TrashSessionArtifactsBeforeMove).
    std::function<Error(std::string_view dir, std::string_view path, std::string_view key,
                        const std::function<void()>& before_move)>
        trash_mover;
    // How long a torn-down session's jobs may take before the move is left to the
    // delayed trash; unset: each controller's own grace.
    std::optional<std::chrono::nanoseconds> teardown_grace;
    // RemoveWorkspace: after its tabs were noted (no lock held), and after their
    // sessions were saved (their controller locks held).
    std::function<void()> workspace_after_note;
    std::function<void()> workspace_after_snapshot;
  };
  void SetRemovalSteps(RemovalSteps steps) { steps_ = std::move(steps); }
  // The removal steps' teardown of a session's jobs reads the grace from here.
  const RemovalSteps& removal_steps() const { return steps_; }
  // Waits for the delayed trashes of deletions (and cleanups of clears) started so far.
  void WaitSessionTrashes();

  // The bound methods above by name, added to m (removals_methods.cpp).
  void AddMethods(shell::Methods& m);

 private:
  // The move of a session whose runtimes are closed (removals_session_delete.cpp).
  Error TrashSessionWithTelemetryGuard(const std::string& dir, const std::string& path,
                                       const std::string& key);
  void StartDelayedDesktopSessionTrash(std::string dir, std::string path, std::string key,
                                       DestroyHandles handles);
  Error RunTrashMover(std::string_view dir, std::string_view path, std::string_view key,
                      const std::function<void()>& before_move);
  // The topic's folder and the trash of its sessions (removals_topic_trash.cpp).
  Error TrashTopicTargets(const std::vector<TopicTrashTarget>& targets, const RemovedSessionRuntimes& removed,
                          ClosedControllers& closed, bool& any_handles);

  TabRegistry& registry_;
  RuntimeRemovalSteps& runtime_steps_;
  SessionsService& sessions_;
  SessionBindings& bindings_;
  TabOpening& opening_;
  TelemetryRetries& telemetry_retries_;
  TabRestore& restore_;
  TabSnapshots& snapshots_;
  PromptHistory& prompt_history_;
  UsageOverviewFence& overview_;
  TabControllerBuilds& builds_;
  AppEvents& events_;
  std::mutex& runtime_removal_mu_;
  Options options_;
  RemovalSteps steps_;
};

}  // namespace kestrune::desktop
