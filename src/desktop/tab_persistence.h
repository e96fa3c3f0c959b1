// What keeps the tabs across runs: the tabs file with its numbered collections and
// strict writes (tabs_file_store.h), the new tab records and the restore of the saved
// tabs at start (tab_restore.h), and the saves of the tabs' sessions with their
// reports, the tab's notices and the session autosave (tab_snapshots.h). It holds the
// snapshots first, whose notices the file tells of a save that failed, then the file
// and the restore after the file it reads and writes back.
//
//   TabPersistence& persistence = app.tab_persistence();
//   TRY(persistence.file().SaveTabChangeLocked(undo));           // under the App lock
//   persistence.restore().RestoreOrBuildTabs();                   // at start
//   persistence.snapshots().SnapshotTabForAction(*tab, "switching tabs");
#pragma once

#include <memory>

namespace kestrune::desktop {

class App;
class AppTabHost;
class TabRegistry;
class TabRestore;
class TabSnapshots;
class TabsFileStore;

class TabPersistence {
 public:
  // app gives the file its sessions service, the restore its registration and builds
  // of a tab, and the snapshots the topic titler and the page's events, which they
  // reach only when they run, and starts the snapshots' tasks among the App's tab
  // tasks; host gives the snapshots the App's build seams. All three must outlive it.
  TabPersistence(App& app, TabRegistry& registry, AppTabHost& host);
  TabPersistence(const TabPersistence&) = delete;
  TabPersistence& operator=(const TabPersistence&) = delete;
  ~TabPersistence();

  // The tabs file's collections, writes and saved tabs (tabs_file_store.h).
  TabsFileStore& file() { return *file_; }
  // New tab records with a new session's defaults, and the restore of the saved tabs
  // at start (tab_restore.h).
  TabRestore& restore() { return *restore_; }
  // Session snapshots, their reports, the tab's notices and the session autosave
  // (tab_snapshots.h).
  TabSnapshots& snapshots() { return *snapshots_; }

 private:
  // Refers to the registry and the tab host's seams, so it is made after them and
  // goes before them; it goes after the tab tasks its autosave runs among, so that
  // they end first.
  std::unique_ptr<TabSnapshots> snapshots_;
  // Refers to the registry and snapshots_, so it is made after them and goes before
  // them.
  std::unique_ptr<TabsFileStore> file_;
  // Holds no state; refers to the registry and file_, so it is made after them and
  // goes before them.
  std::unique_ptr<TabRestore> restore_;
};

}  // namespace kestrune::desktop
