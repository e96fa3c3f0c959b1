/*
 * Saves a tab's session in a background task and tells the person when that fails.
 * ScheduleTabSnapshot turns requests into at most one running task per tab; its loop saves,
 * reports the result, and lets PassDone choose between another pass, a pause or the end. That
 * state sits in the tab's TabAutosave, whose mutex is released during the save itself, so requests
 * arriving meanwhile return at once. SnapshotTab saves directly in the caller, without consulting
 * it.
 */
#include "desktop/tabs/autosave.h"

#include <thread>
#include <utility>

#include "base/log.h"
#include "control/session_api.h"
#include "desktop/core/services.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_notices.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_snapshots.h"
#include "event/event.h"

namespace kestrune::desktop {

void TabSnapshots::TabNotice(WorkspaceTab& tab, event::Level level, const std::string& text) {
  if (seams_.notice) return seams_.notice(tab, level, text);
  // The sink is copied under the registry's read lock and used after its release, so Emit runs
  // without that lock and the copy keeps the sink alive.
  std::shared_ptr<TabEventSink> sink;
  {
    auto lock = registry_.LockForReading();
    sink = tab.sink;
  }
  if (!sink) {
    // No page route yet: kept until the page shows it with the tab listing.
    log::Info("desktop: tab notice", {{"tab", tab.id}, {"text", text}});
    tab.held_notices.Hold(level, text);
    return;
  }
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = level;
  e.text = text;
  sink->Emit(e);
}

void TabSnapshots::ScheduleTabSnapshot(const std::string& tab_id) {
  std::shared_ptr<WorkspaceTab> tab = registry_.EventTabByID(tab_id);
  // A true Request has already marked the tab as saving, so the task must be started: only its
  // PassDone clears the mark that Quiesce waits for.
  if (!tab || !tab->autosave.Request()) return;
  options_.go("tabSnapshotLoop", [this, tab] { TabSnapshotLoop(tab); });
}

Error TabSnapshots::SnapshotTab(WorkspaceTab& tab) {
  std::shared_lock ctrl_lock(tab.controller_mu);
  return SnapshotTabLocked(tab);
}

void TabSnapshots::TabSnapshotLoop(std::shared_ptr<WorkspaceTab> tab) {
  for (;;) {
    // A tab that left the App meanwhile (closed, or its session cleared away under
    // it) saves nothing more: whoever removed it has given its session its last save.
    bool has_ctrl;
    Error err;
    std::string session_path;
    {
      // Held shared from the ownership check through the save. The order is controller_mu first,
      // then the registry's lock.
      std::shared_lock ctrl_lock(tab->controller_mu);
      std::shared_ptr<control::SessionAPI> ctrl;
      {
        auto lock = registry_.LockForReading();
        has_ctrl = tab->ctrl != nullptr && registry_.OwnsRuntimeTabLocked(tab.get());
        ctrl = tab->ctrl;
      }
      if (has_ctrl) err = SnapshotTabLocked(*tab);
      // An error implies has_ctrl, so ctrl is not null here.
      if (err) session_path = ctrl->SessionPath();
    }
    if (err) {
      // Told once: retries and later turns that fail alike are only logged.
      // The tab strip, the sidebar and the status row show the state from the
      // listings this change makes them read again.
      if (tab->autosave.TellUnsaved(SessionFolderToFree(err, session_path))) {
        ReportTabSnapshotError(tab.get(), "autosave", err, session_path);
        options_.project_tree_changed();
      } else {
        log::Warn("desktop: session snapshot failed again",
                  {{"tab", tab->id}, {"action", "autosave"}, {"err", err}});
      }
    } else if (has_ctrl) {
      tab->autosave.Saved();
      if (!(seams_.auto_title_topic ? seams_.auto_title_topic(*tab) : options_.auto_title_topic(*tab)))
        options_.project_tree_changed();
    }
    // A pass that found no controller counts as a success, so it is not retried.
    TabAutosave::Next next = tab->autosave.PassDone(static_cast<bool>(err));
    if (next.kind == TabAutosave::Next::kPassAgain) continue;
    if (next.kind == TabAutosave::Next::kStop) return;
    auto pause = AutosaveRetryPause(next.failures);
    if (seams_.pause)
      seams_.pause(pause);
    else
      std::this_thread::sleep_for(pause);
  }
}

void TabSnapshots::QuiesceTabAutosave(const std::shared_ptr<WorkspaceTab>& tab) {
  if (tab) tab->autosave.Quiesce();
}

bool TabAutosave::Request() {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  if (saving_) {
    save_again_ = true;
    return false;
  }
  saving_ = true;
  failures_ = 0;
  return true;
}

TabAutosave::Next TabAutosave::PassDone(bool failed) {
  std::lock_guard lock(mu_);
  // Three failed passes in a row give counts 1, 2 and 3: retry, retry, then stop, because 3 <
  // kAutosaveAttempts is false.
  failures_ = failed ? failures_ + 1 : 0;
  // An owed pass comes before the retry rule, so it runs without a pause even after a failure.
  if (save_again_ && !closing_) {
    save_again_ = false;
    return {Next::kPassAgain, failures_};
  }
  if (!closing_ && failed && failures_ < kAutosaveAttempts) return {Next::kRetry, failures_};
  saving_ = false;
  idle_.notify_all();
  return {Next::kStop, failures_};
}

void TabAutosave::Quiesce() {
  std::unique_lock lock(mu_);
  closing_ = true;
  // A task in its retry pause is not woken: it finishes the pause and one more pass before this
  // returns. closing_ is not cleared again.
  idle_.wait(lock, [&] { return !saving_; });
}

bool TabAutosave::Closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

bool TabAutosave::TellUnsaved(std::string folder) {
  std::lock_guard lock(mu_);
  unsaved_folder_ = std::move(folder);
  // The folder is replaced even when the failure was told before, so Unsaved reports the latest
  // one.
  return !std::exchange(unsaved_told_, true);
}

bool TabAutosave::Saved() {
  std::lock_guard lock(mu_);
  return std::exchange(unsaved_told_, false);
}

std::optional<std::string> TabAutosave::Unsaved() const {
  std::lock_guard lock(mu_);
  if (!unsaved_told_) return std::nullopt;
  return unsaved_folder_;
}

bool TabAutosave::WaitIdleFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return !saving_; });
}

}  // namespace kestrune::desktop
