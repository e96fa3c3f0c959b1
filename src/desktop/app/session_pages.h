// The page's side of the sessions: the memory panel with its memory and skill
// suggestions, the composer's prompt history, the session and trash lists with a
// tab's transcript, the restore, purge, rename and resume of a listed session, and
// the first start's onboarding. The owners they need (the session directories and
// bindings, the detached runtimes' ending sessions, the tabs file, the events) are
// handed to them; what the App makes after them (the settings write path, the
// controller builds, the topics) comes as steps reached only when an owner calls
// them; the App lock is the tab registry's mutex.
//
//   SessionPages& pages = app.session_pages();
//   auto page = pages.history().HistoryPageForTab("", 0, 60);   // the active tab
//   pages.prompts().Invalidate();                                // the sessions changed
//   TRY(pages.resume().RestoreSession(trashed_path));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::agent {
class Session;
}  // namespace kestrune::agent
namespace kestrune::config {
struct ProviderEntry;
}  // namespace kestrune::config

namespace kestrune::desktop {

class AppEvents;
class AppTabHost;
class DetachedRuntimes;
class DynamicIsland;
class MemoryPanel;
class Onboarding;
class PromptHistory;
class SessionHistory;
class SessionBindings;
class SessionResume;
class TabRegistry;
class TabsFileStore;
struct WorkspaceTab;

class SessionPages {
 public:
  // The steps of owners made after the pages, each reached only when an owner calls
  // it, so those owners may still be missing while the pages are made.
  struct Options {
    // The resume's (SessionResume::Options): the overview fence, the topic rename,
    // the rebind of a tab to a loaded session and the floating window.
    std::function<std::function<void()>()> begin_overview_hard_invalidation;
    std::function<Error(std::string_view topic_id, std::string_view title)> rename_topic;
    std::function<Error(const std::shared_ptr<WorkspaceTab>& tab, std::string_view session_path,
                        std::shared_ptr<agent::Session> loaded)>
        rebind_tab_to_loaded_session_locked;
    std::function<DynamicIsland*()> island;
    // The onboarding's (Onboarding::Options): the credential's save and the rebuild of
    // the tabs on a connected provider.
    std::function<Result<std::string>(std::string_view name, std::string_view value)> save_credential;
    std::function<void(const std::function<bool(const config::ProviderEntry&)>& connected)> rebuild_tabs;
  };
  // bindings gives the session directories, detached the ending sessions' wait,
  // tabs_file the save of a changed tab, events the page's events and host the
  // runtime context; registry's mutex is the App lock. All of them must outlive it.
  SessionPages(TabRegistry& registry, AppTabHost& host, SessionBindings& bindings, DetachedRuntimes& detached,
               TabsFileStore& tabs_file, AppEvents& events, Options options);
  SessionPages(const SessionPages&) = delete;
  SessionPages& operator=(const SessionPages&) = delete;
  ~SessionPages();

  // The memory panel, the memory and skill suggestions (memory_panel.h).
  MemoryPanel& memory() { return *memory_; }
  // The composer's prompt history, one page per call from the kept tape, which every
  // change of the set of sessions drops (prompt_history.h).
  PromptHistory& prompts() { return *prompts_; }
  // The page's session list and trash list, and a tab's transcript whole or by
  // pages (session_history.h).
  SessionHistory& history() { return *history_; }
  // Restoring, purging, renaming and resuming sessions for the page (session_resume.h).
  SessionResume& resume() { return *resume_; }
  // The first start's onboarding (onboarding.h).
  Onboarding& onboarding() { return *onboarding_; }

 private:
  std::unique_ptr<MemoryPanel> memory_;
  std::unique_ptr<PromptHistory> prompts_;
  std::unique_ptr<SessionHistory> history_;
  // Refers to the registry, prompts_ and history_, so it is made after them and goes
  // before them.
  std::unique_ptr<SessionResume> resume_;
  std::unique_ptr<Onboarding> onboarding_;
};

}  // namespace kestrune::desktop
