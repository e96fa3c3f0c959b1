// The removals of the sidebar: deleting a session, trashing a topic and removing a
// workspace, with the steps that tests replace in them. Each takes the runtimes it
// concerns out of the App and brings them to rest before any file moves, under the
// App's runtime-removal lock, which closes and prunings hold too. The removal blocks
// that take runtimes out, prepare, tear down and close them are the App's, reached
// through it, and the App lock is the tab registry's mutex.
//
//   Removals& removals = app.removals();
//   TRY(removals.DeleteSession(session_path));  // its files in the trash
//   TRY(removals.TrashTopic(topic_id));         // every session of it, then the topic
//   removals.WaitSessionTrashes();              // the delayed trashes have ended
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/shell/bridge.h"

namespace kestrune::control {
class SessionAPI;
struct SessionDestroyHandle;
}  // namespace kestrune::control

namespace kestrune::desktop {

class App;
struct RemovalFallbackTarget;
struct RemovedRuntimeBindings;
struct RemovedSessionRuntime;
class TabRegistry;
struct TopicTrashTarget;
struct WorkspaceTab;
// The name it has where it is defined (session_removal.h).
using RemovedSessionRuntimes = std::vector<RemovedSessionRuntime>;

class Removals {
 public:
  // The controllers a removal has closed already, so that none is closed twice.
  using ClosedControllers = std::set<const control::SessionAPI*>;
  using DestroyHandles = std::vector<control::SessionDestroyHandle>;

  // What the App does for it beyond its public face: its removal blocks
  // (session_removal_*.cpp, session_stop_waits.cpp) and the steps of its tab list.
  struct Options {
    // The runtimes bound to the session, or to the topic, taken out of the App
    // (App::RemoveSessionRuntimeBindings, App::RemoveTopicRuntimeBindings).
    std::function<RemovedRuntimeBindings(const std::string& dir, const std::string& path)>
        remove_session_runtime_bindings;
    std::function<RemovedRuntimeBindings(const std::string& topic_id)> remove_topic_runtime_bindings;
    // Saves and stops the runtimes taken out; on failure the prepared ones are closed
    // and the others put back before the error returns
    // (App::PrepareRemovedSessionRuntimes, App::UndoFailedRemovalPreparation).
    std::function<Error(const RemovedSessionRuntimes& removed)> prepare_removed_runtimes;
    // The teardown of the session's background jobs in every controller of its
    // directory (App::DestroyHandlesForSession), the bounded wait for them, true when
    // a job is still running (App::WaitSessionDestroyHandles), and their Finish
    // (App::FinishSessionDestroyHandles).
    std::function<DestroyHandles(const std::string& dir, const std::string& path,
                                 const RemovedSessionRuntimes& removed)>
        destroy_handles_for_session;
    std::function<bool(const DestroyHandles& handles)> wait_destroy_handles;
    std::function<void(const DestroyHandles& handles)> finish_destroy_handles;
    // Closing the runtimes taken out: those of one session once its jobs were torn
    // down, and all of them (App::CloseRemovedSessionRuntimesForSessionAfterDestroy,
    // App::CloseRemovedSessionRuntimes).
    std::function<void(const RemovedSessionRuntimes& removed, const std::string& dir, const std::string& path,
                       ClosedControllers& closed)>
        close_session_runtimes_after_destroy;
    std::function<void(const RemovedSessionRuntimes& removed, bool after_destroy, ClosedControllers* closed)>
        close_runtimes;
    // The island forgets the runtimes taken out (App::InvalidateDynamicIslandRemoved).
    std::function<void(const RemovedSessionRuntimes& removed)> invalidate_island_removed;
    // The tab opened when a removal left none, and the target of a deleted session's
    // (App::OpenFallbackRuntime, App::SessionDeleteFallbackTarget).
    std::function<Error(const RemovalFallbackTarget& target)> open_fallback_runtime;
    std::function<RemovalFallbackTarget(RemovalFallbackTarget target)> session_delete_fallback_target;
    // One delayed removal among the App's, run once every job of the handles ended
    // (App::StartDelayedSessionRemoval).
    std::function<void(std::string label, std::string path, DestroyHandles handles,
                       std::function<Error()> remove, std::string failure, std::function<void()> done)>
        start_delayed_session_removal;
    // With the App lock held for writing: marks the tab removed and hands back its
    // pending build's cancel (App::MarkTabRemovedLocked) and saves the tabs file
    // (TabsFileStore::SaveTabsLocked).
    std::function<CancelFunc(WorkspaceTab& tab)> mark_tab_removed_locked;
    std::function<Error()> save_tabs_locked;
    // A closed tab's change snapshot and runtime go (App::CloseWorkspaceChangeSnapshot,
    // App::CloseTabRuntime).
    std::function<void(const std::string& tab_id)> close_workspace_change_snapshot;
    std::function<void(const std::shared_ptr<WorkspaceTab>& tab)> close_tab_runtime;
  };
  // app gives the session directories, the usage overview's fence, the telemetry
  // retries, the prompt history, the topics and the tab builds; runtime_removal_mu is
  // the App's lock that keeps removals, closes and prunings apart. All of them must
  // outlive it.
  Removals(App& app, TabRegistry& registry, std::mutex& runtime_removal_mu, Options options);
  Removals(const Removals&) = delete;
  Removals& operator=(const Removals&) = delete;

  // Deleting a session (session_delete.cpp). Every runtime bound to it leaves the App,
  // is saved, stopped and detached from the file, its background jobs are torn down
  // in every controller of its directory, and then its files move to the trash (or,
  // while jobs outlive their grace, once they end, the session marked meanwhile).
  // path is absolute or relative to the active session directory. Nothing outside
  // the known session directories is ever moved.
  Error DeleteSession(std::string_view session_path);
  // Trashing a topic and removing a workspace close runtimes and tabs
  // (topic_trash.cpp, workspace_remove.cpp).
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
  // The App's teardown of a session's jobs reads the grace from here.
  const RemovalSteps& removal_steps() const { return steps_; }
  // Waits for the delayed trashes of deletions (and cleanups of clears) started so far.
  void WaitSessionTrashes();

  // The bound methods above by name, added to m (app_methods_removal.cpp).
  void AddMethods(shell::Methods& m);

 private:
  // The move of a session whose runtimes are closed (session_delete.cpp).
  Error TrashSessionWithTelemetryGuard(const std::string& dir, const std::string& path,
                                       const std::string& key);
  void StartDelayedDesktopSessionTrash(std::string dir, std::string path, std::string key,
                                       DestroyHandles handles);
  Error RunTrashMover(std::string_view dir, std::string_view path, std::string_view key,
                      const std::function<void()>& before_move);
  // The topic's folder and the trash of its sessions (topic_trash.cpp).
  Error TrashTopicTargets(const std::vector<TopicTrashTarget>& targets, const RemovedSessionRuntimes& removed,
                          ClosedControllers& closed, bool& any_handles);

  App& app_;
  TabRegistry& registry_;
  std::mutex& runtime_removal_mu_;
  Options options_;
  RemovalSteps steps_;
};

}  // namespace kestrune::desktop
