// The page's operations on a row of the session list or the trash: restoring and
// purging a trashed session, renaming a session, and resuming a session (or opening a
// chat-bot session read-only) in a tab. It holds no state of its own: the session
// directories and the gates of a session's restore are the session bindings', the
// rebind that moves a tab to the session is the controller builds', handed to it, and
// the App lock is the tab registry's mutex.
//
//   SessionResume& resume = app.session_pages().resume();
//   auto page = TRY(resume.ResumeSessionPageForTab(tab_id, session_path, 60));
//   TRY(resume.RestoreSession(trashed_path));  // back in the list, its topic too
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/shell/bridge.h"

namespace kestrune::agent {
class Session;
}  // namespace kestrune::agent

namespace kestrune::desktop {

class AppEvents;
class DynamicIsland;
struct HistoryMessage;
struct HistoryPage;
class PromptHistory;
class SessionBindings;
class SessionHistory;
class TabRegistry;
struct WorkspaceTab;

class SessionResume {
 public:
  // What the App does for it beyond its public face.
  struct Options {
    // Returns once no detached runtime of the session is ending
    // (DetachedRuntimes::WaitForEndingRuntime).
    std::function<void(std::string_view session_path)> wait_for_ending_runtime;
    // Saves the tabs file with the registry's lock held for writing; a failed save
    // runs undo before the lock is let go (TabsFileStore::SaveTabChangeLocked).
    std::function<Error(const std::function<void()>& undo)> save_tab_change_locked;
    // Begins the usage overview's hard invalidation around a restore; the returned
    // end runs once (SettingsOverviewPage::BeginSettingsOverviewHardInvalidation).
    std::function<std::function<void()>()> begin_overview_hard_invalidation;
    // Renames a session's topic, which tells the page (TopicsAndProjects::RenameTopic).
    std::function<Error(std::string_view topic_id, std::string_view title)> rename_topic;
    // Moves a tab to a loaded session under its controller lock
    // (TabControllerBuilds::RebindTabToLoadedSessionPathLocked).
    std::function<Error(const std::shared_ptr<WorkspaceTab>& tab, std::string_view session_path,
                        std::shared_ptr<agent::Session> loaded)>
        rebind_tab_to_loaded_session_locked;
    // The floating window; null when the program has none.
    std::function<DynamicIsland*()> island;
  };
  // bindings gives the session directories and the restore's gates; events tells the
  // page of a change; history answers a resume with the tab's transcript and
  // prompt_history is dropped at each change of the set of sessions. All of them must
  // outlive it.
  SessionResume(TabRegistry& registry, SessionBindings& bindings, AppEvents& events, SessionHistory& history,
                PromptHistory& prompt_history, Options options);
  SessionResume(const SessionResume&) = delete;
  SessionResume& operator=(const SessionResume&) = delete;

  // Restoring, purging, renaming and resuming sessions for the page (session_resume.cpp).
  // A resumed session must lie in the tab's controller's session directory; a channel
  // session opens read-only, and resuming any session makes the tab writable again.
  Error RestoreSession(std::string_view trashed_path);
  Error PurgeTrashedSession(std::string_view trashed_path);
  Error RenameSession(std::string_view session_path, std::string_view title);
  Result<std::vector<HistoryMessage>> ResumeSessionForTab(std::string_view tab_id, std::string_view session_path);
  Result<HistoryPage> ResumeSessionPageForTab(std::string_view tab_id, std::string_view session_path,
                                              int64_t limit);
  Result<std::vector<HistoryMessage>> OpenChannelSessionForTab(std::string_view tab_id,
                                                               std::string_view session_path);
  Result<HistoryPage> OpenChannelSessionPageForTab(std::string_view tab_id, std::string_view session_path,
                                                   int64_t limit);
  // Under the App lock: sets the flag and saves the tabs file when it changes.
  void SetTabReadOnly(std::string_view tab_id, bool read_only);

  // The bound methods above by name, added to m.
  void AddMethods(shell::Methods& m);

 private:
  // Resume and channel opening: the rebind under the tab's controller lock, then the
  // read-only flag.
  Error BindTabForResume(const std::shared_ptr<WorkspaceTab>& tab, std::string_view session_path, bool channel);
  Result<std::shared_ptr<WorkspaceTab>> ResumeTarget(std::string_view tab_id);

  TabRegistry& registry_;
  SessionBindings& bindings_;
  AppEvents& events_;
  SessionHistory& history_;
  PromptHistory& prompt_history_;
  Options options_;
};

}  // namespace kestrune::desktop
