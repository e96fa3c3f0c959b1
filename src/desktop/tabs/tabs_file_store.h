// The App's writes and reads of the tabs file (tabs_file.h): the numbered
// collections of the tab list, the strict write of one under the file's write lock
// that skips a collection older than the last one written, the saves of a change
// with its undo, and the saved tabs read back at start. It holds the file's lock,
// the numbering and the writer a test puts in place of the disk; the App lock is
// the tab registry's mutex, under which every collection is numbered.
//
//   TabsFileStore& tabs = app.tab_persistence().file();
//   TabsCollection c = tabs.CollectTabs();      // under the App lock
//   TRY(tabs.SaveTabsWriteStrict(c));           // file work without it
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::desktop {

struct DesktopTabEntry;
struct DesktopTabsFile;
class SessionsService;
class TabRegistry;
class TabSnapshots;
struct TabsCollection;
struct WorkspaceTab;
// The name it has where it is defined (tabs_file.h).
using TabsFileWriter = std::function<Error(const std::string& path, std::string_view data)>;

// The cause of a failed save of the open tabs without the save's own frame ("save
// open tabs: ..."), for a text that names that save itself.
const Error& TabsSaveCause(const Error& err);

class TabsFileStore {
 public:
  // sessions gives the saved tabs' directories and snapshots the tab's notices; all
  // three must outlive it.
  TabsFileStore(TabRegistry& registry, SessionsService& sessions, TabSnapshots& snapshots);
  TabsFileStore(const TabsFileStore&) = delete;
  TabsFileStore& operator=(const TabsFileStore&) = delete;

  // CollectTabs numbers a collection of the tab list under the App lock (the Locked
  // form expects the caller to hold it for writing), the entry of override_id
  // replaced by override_entry when one is given; SaveTabsWriteStrict writes it,
  // under the file's write lock, unless a newer one was written already. A failed
  // write leaves the old file and answers "save open tabs: ..." with the cause.
  TabsCollection CollectTabsLocked(const std::string& override_id, const DesktopTabEntry* override_entry);
  TabsCollection CollectTabs(const std::string& override_id = "",
                             const DesktopTabEntry* override_entry = nullptr);
  Error SaveTabsWriteStrict(const TabsCollection& collection);
  // With the App lock held for writing.
  [[nodiscard]] Error SaveTabsLocked();
  // Saves and, when that fails, runs undo before the App lock is let go, so that no
  // one sees a change the file does not hold.
  [[nodiscard]] Error SaveTabChangeLocked(const std::function<void()>& undo);
  // Saves the tab layout when the tab is still the registered record for its id
  // (the modes' and the tab settings' changes); a failed save runs undo under the
  // same hold of the App lock (tab_modes.cpp).
  Error SaveTabIfStillRegistered(const std::shared_ptr<WorkspaceTab>& tab, const std::function<void()>& undo);
  // Writes the file as it will be once the tabs of removed have left and active is
  // the active tab, before anything of that happens: a failed write leaves them open.
  [[nodiscard]] Error SaveTabsBeforeRemovalLocked(const std::set<std::string>& removed,
                                                  const std::string& active);
  // For a change that already happened outside (a session bound, a model settled, a
  // runtime moved) and so cannot be undone: a failed save is logged and told in the
  // tab, and the next successful write of the file carries the change. Called
  // without the App lock.
  void NoteTabsKeptInMemory(WorkspaceTab* tab, const Error& err);
  uint64_t TabsLastWrittenVersion();
  void SetTabsFileWriter(TabsFileWriter writer);
  // The saved tabs, each session path kept only inside the entry's session
  // directories: the project's for a project entry, else the global session
  // directory and the global workspace's.
  DesktopTabsFile LoadSavedTabs();

 private:
  TabRegistry& registry_;
  SessionsService& sessions_;
  TabSnapshots& snapshots_;
  std::mutex save_mu_;
  uint64_t save_version_ = 0;          // under the App lock
  uint64_t last_written_version_ = 0;  // under save_mu_
  TabsFileWriter writer_;              // under save_mu_
};

}  // namespace kestrune::desktop
