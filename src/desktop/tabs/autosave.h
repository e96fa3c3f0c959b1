// The session autosave of a tab: the tab event sink asks for a save after each
// finished turn (TabSnapshots::ScheduleTabSnapshot), and one task per tab writes the
// session, makes one more pass when another turn ended meanwhile, and retries a
// failed save twice, after 100 ms and 250 ms. Closing a tab or shutting down
// quiesces it (TabSnapshots::QuiesceTabAutosave): no save starts afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace kestrune::desktop {

// The pause before the next attempt after that many consecutive failures.
inline std::chrono::milliseconds AutosaveRetryPause(int failures) {
  return std::chrono::milliseconds(failures == 1 ? 100 : 250);
}
// The attempts of one task before it gives up until the next finished turn.
inline constexpr int kAutosaveAttempts = 3;

// The autosave state of one tab: whether its task runs, owes another pass, how many
// passes in a row failed, and whether the tab is closing. Its lock is taken last:
// nothing else is locked while it is held.
class TabAutosave {
 public:
  // A save is asked for. True when the caller must start the task; false when one
  // runs (it makes one more pass) or the tab is closing (no save starts any more).
  bool Request();

  // What the task does after a pass.
  struct Next {
    enum Kind { kPassAgain, kRetry, kStop } kind = kStop;
    int failures = 0;  // the consecutive failures so far, for kRetry's pause
  };
  // The task's pass ended, failed or not. On kStop the task is over: it ends in the
  // same step, so that a save asked for meanwhile starts a new task rather than
  // being left to a task that is leaving.
  Next PassDone(bool failed);

  // Marks the tab closing and waits until no task runs.
  void Quiesce();
  bool Closing() const;
  // Waits until no task runs, at most for the time; false when one still runs.
  bool WaitIdleFor(std::chrono::milliseconds limit);

  // Whether the person was told that the session is not being saved: a failed
  // autosave tells once (true for the first failure only, through retries and
  // later turns), and a save that succeeds again lets the next failure tell anew.
  // Saved answers whether the session was not being saved until then, so that the
  // views showing that state are told it changed.
  // folder is the one to free for the next save to succeed, empty when freeing a
  // folder would not mend it (the session's path itself is at fault).
  bool TellUnsaved(std::string folder);
  bool Saved();
  // Set while the session's last save failed and none succeeded since: what the person
  // writes is kept in memory only. It holds the folder to free, if any. Every view of
  // the tab shows it (TabMeta's "unsaved" and "unsavedFolder").
  std::optional<std::string> Unsaved() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool saving_ = false;
  bool save_again_ = false;
  int failures_ = 0;
  bool closing_ = false;
  bool unsaved_told_ = false;
  std::string unsaved_folder_;
};

}  // namespace kestrune::desktop
