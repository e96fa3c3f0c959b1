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

#include <functional>
#include <memory>
#include <string>

namespace kestrune::shell {
class Window;
}  // namespace kestrune::shell

namespace kestrune::desktop {

class AppEvents;
class AppTabHost;
class SessionsService;
class TabEventRoute;
class TabRegistry;
class TabRestore;
class TabSnapshots;
class TabsFileStore;
struct WorkspaceTab;

class TabPersistence {
 public:
  // What the owners reach only when they run, of owners the App makes later.
  struct Options {
    // Runs the snapshots' tasks among the App's tab tasks.
    std::function<void(std::string label, std::function<void()> fn)> go;
    // The topic titler's automatic title after a save (TopicTitler::MaybeAutoTitleTopic).
    std::function<bool(WorkspaceTab&)> auto_title_topic;
    // The restore's window, the start-up gate's message, the layout, the registration
    // and the build of a restored tab (TabRestore::Options).
    std::function<shell::Window*()> window;
    std::function<const std::string&()> appearance_startup_err;
    std::function<bool()> single_surface_layout;
    std::function<void(std::shared_ptr<WorkspaceTab> tab)> add_tab;
    std::function<void(const std::shared_ptr<WorkspaceTab>& tab)> start_controller_build;
  };
  // sessions gives the file and the restore the session directories and topics,
  // events the snapshots' announcement of the project tree, route is where a restored
  // tab's events go, and host gives the snapshots the App's build seams. All must
  // outlive it.
  TabPersistence(TabRegistry& registry, AppTabHost& host, SessionsService& sessions, AppEvents& events,
                 TabEventRoute& route, Options options);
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
