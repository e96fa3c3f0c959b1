// The page's side of the sessions: the memory panel with its memory and skill
// suggestions, the composer's prompt history, the session and trash lists with a
// tab's transcript, the restore, purge, rename and resume of a listed session, and
// the first start's onboarding. What they need of the App (the session directories
// and bindings, the detached runtimes' ending sessions, the tabs file, the settings
// write path and the controller builds) stays the App's and is reached through it
// only when an owner calls it; the App lock is the tab registry's mutex.
//
//   SessionPages& pages = app.session_pages();
//   auto page = pages.history().HistoryPageForTab("", 0, 60);   // the active tab
//   pages.prompts().Invalidate();                                // the sessions changed
//   TRY(pages.resume().RestoreSession(trashed_path));
#pragma once

#include <memory>

namespace kestrune::desktop {

class App;
class AppTabHost;
class MemoryPanel;
class Onboarding;
class PromptHistory;
class SessionHistory;
class SessionResume;
class TabRegistry;

class SessionPages {
 public:
  // app gives the session bindings, the detached runtimes' ending sessions, the tabs
  // file, the settings write path and the controller builds, each reached only when
  // an owner calls it, so those made after this may still be missing while it is
  // made; host gives the runtime context. All three must outlive it.
  SessionPages(App& app, TabRegistry& registry, AppTabHost& host);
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
