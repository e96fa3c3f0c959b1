// The saves of the tabs' sessions: the snapshot a switch, a close, a rebind, a
// rebuild or shutdown takes before it changes a tab, how a failed one is reported
// (logged, and told in the tab as a warning notice), the ordered locking of several
// tabs' controllers, the tab's notices, and the session autosave after a finished
// turn. It holds no state of its own: each tab keeps its autosave state, the saves
// run among the App's tab tasks, and the App lock is the tab registry's mutex.
//
//   TabSnapshots& snapshots = app.tab_persistence().snapshots();
//   TRY(snapshots.SnapshotTabForAction(*tab, "switching tabs"));  // reported when it fails
//   snapshots.ScheduleTabSnapshot(tab->id);  // after a finished turn
//   snapshots.QuiesceTabAutosave(tab);       // closing: no save starts afterwards
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::event {
enum class Level : int;
}  // namespace kestrune::event

namespace kestrune::desktop {

class TabRegistry;
struct TabSeams;
struct WorkspaceTab;

class TabSnapshots {
 public:
  // What the App does for it.
  struct Options {
    // Runs fn among the App's tab tasks, which end before the App's state goes.
    std::function<void(std::string label, std::function<void()> fn)> go;
    // May give the tab's topic an automatic title after a save; true when it did
    // (and so announced the project tree itself) (TopicTitler::MaybeAutoTitleTopic).
    std::function<bool(WorkspaceTab&)> auto_title_topic;
    // Announces a change of the sidebar's project tree (AppEvents::EmitProjectTreeChanged).
    std::function<void()> project_tree_changed;
  };
  // seams are the App's: their notice, autosave pause and automatic title replace
  // the defaults when set. Both must outlive it.
  TabSnapshots(TabRegistry& registry, const TabSeams& seams, Options options);
  TabSnapshots(const TabSnapshots&) = delete;
  TabSnapshots& operator=(const TabSnapshots&) = delete;

  // Session snapshots (tab_snapshot.cpp): the tab's controller saves its session;
  // read-only tabs and tabs without a controller succeed at once. The Locked forms
  // expect the caller to hold the tab's controller_mu; the others take it for reading.
  // The ForAction forms report a failure (log, warning notice) and return it wrapped
  // as "save current session before <action>: ...".
  Error SnapshotTabLocked(WorkspaceTab& tab);
  Error SnapshotTab(WorkspaceTab& tab);
  Error SnapshotTabForShutdown(WorkspaceTab& tab);
  Error SnapshotTabForAction(WorkspaceTab& tab, std::string_view action);
  Error SnapshotTabForActionLocked(WorkspaceTab& tab, std::string_view action);
  Error ReportSnapshotActionError(WorkspaceTab* tab, std::string_view action, const Error& err);
  // session_path, when given, names the session whose folder a failed autosave asks to free.
  void ReportTabSnapshotError(WorkspaceTab* tab, std::string_view action, const Error& err,
                              std::string_view session_path = {});
  // Every tab with a runtime saved, a failure only logged; before the window hides.
  void SnapshotAllTabs();
  // Takes the controller_mu of each distinct tab for writing in ascending id order;
  // the returned function releases them in reverse. Every holder of several tabs'
  // controller locks goes through this, so two of them cannot deadlock.
  std::function<void()> LockTabControllersForSnapshot(std::vector<std::shared_ptr<WorkspaceTab>> tabs);

  // A notice in the tab (autosave.cpp): through the notice seam when there is one,
  // else a "notice" event through the tab's event sink, logged without a sink.
  void TabNotice(WorkspaceTab& tab, event::Level level, const std::string& text);

  // The session autosave (autosave.cpp). Schedule asks for a save of the tab's
  // session after a finished turn; Quiesce marks the tab closing and waits until a
  // running save has ended, after which the tab never saves again.
  void ScheduleTabSnapshot(const std::string& tab_id);
  void QuiesceTabAutosave(const std::shared_ptr<WorkspaceTab>& tab);

 private:
  void TabSnapshotLoop(std::shared_ptr<WorkspaceTab> tab);

  TabRegistry& registry_;
  const TabSeams& seams_;
  Options options_;
};

// "Session save failed before <action>: ...", with the advice to move storage when
// the cause is an invalid or too long path; for an autosave, that the conversation is
// not being saved and which folder (session_path's) to free, or "Session autosave
// failed: ..." when no path is known or the path itself is at fault.
std::string SessionSnapshotErrorText(std::string_view action, const Error& err, std::string_view session_path = {});
// The folder whose freeing lets the session at session_path be saved after err: its
// parent, or empty when the path itself is at fault or none is known.
std::string SessionFolderToFree(const Error& err, std::string_view session_path);

}  // namespace kestrune::desktop
