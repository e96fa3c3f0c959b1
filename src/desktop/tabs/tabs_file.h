// "desktop-tabs.json" in the desktop state root: the open tabs in display order, each
// with its scope, workspace, topic, session file and settings, and the active tab.
// Every change of the tab set rewrites the whole file with the strict atomic write
// (file and directory synced, rename only), so a crash leaves the old file or the
// new one. Collections of the tab list are numbered under the App lock; a write of
// an older collection than the last one written is skipped, so two writers that
// cross leave the newer list on disk. Each replacement runs under the file's write
// lock (config::WithFileWriteLock), which also orders the writes of another program
// on the same state folder. A write that fails answers its error and leaves the old
// file: the App's writers undo the change it carried, or say that it is kept in
// memory until the next write, which always carries the whole list.
//
//   auto c = app.tab_persistence().file().CollectTabs();              // under the App lock
//   Error err = app.tab_persistence().file().SaveTabsWriteStrict(c);  // file work without it
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::desktop {

struct WorkspaceTab;

inline constexpr std::string_view kTabsFileName = "desktop-tabs.json";

// One tab as the file stores it; empty optional keys are left out when written.
struct DesktopTabEntry {
  std::string id;
  std::string scope;
  std::string workspace_root;
  std::string topic_id;
  std::string session_path;
  bool read_only = false;
  std::string model;
  std::optional<std::string> effort;
  std::string token_mode;          // "economy" or ""
  std::string mode;                // "plan", "yolo", "plan-yolo" or ""
  std::string goal;                // a running goal only
  std::string tool_approval_mode;  // "auto", "yolo" or ""
  bool student_mode = false;
  std::string skill_profile;  // "student" or "standard"
  bool operator==(const DesktopTabEntry&) const = default;
};

struct DesktopTabsFile {
  std::vector<DesktopTabEntry> tabs;
  std::string active_tab;
};

// One numbered collection of the tab list, ready to be written.
struct TabsCollection {
  std::string state_root;
  std::vector<DesktopTabEntry> entries;
  std::string active_tab;
  uint64_t version = 0;
};

// Replaces the file at path by data; the strict atomic write by default.
using TabsFileWriter = std::function<Error(const std::string& path, std::string_view data)>;

// Two-space indentation, no trailing newline, "tabs": null for no tabs.
std::string EncodeTabsFile(const DesktopTabsFile& file);
// Lenient: text that is no JSON gives nothing, a value of the wrong type leaves its
// field (or, for "tabs", the list) empty.
DesktopTabsFile DecodeTabsFile(std::string_view text);

// The entry the file stores for the tab, settings in their persisted form.
DesktopTabEntry TabEntryFromTab(const WorkspaceTab& tab);

// The settings a restored tab takes from its entry (applied at restore).
struct RestoredTabSettings {
  std::string token_mode;          // "full" or "economy"
  std::string mode;                // "normal", "plan", "yolo" or "plan-yolo"
  std::string tool_approval_mode;  // "ask", "auto" or "yolo"
  std::string goal;
  bool student_mode = false;
  std::string skill_profile;
  bool operator==(const RestoredTabSettings&) const = default;
};
RestoredTabSettings RestoredSettings(const DesktopTabEntry& entry);

// The entry's session path when it lies inside the tab's session directories:
// the project's for a project entry, the global ones otherwise. session_dirs gives
// the candidate directories of an entry in order.
std::optional<std::string> RestoredTabSessionPath(const DesktopTabEntry& entry,
                                                  const std::vector<std::string>& session_dirs);

// Reads the file from the state root; a missing, unreadable or malformed file gives
// no tabs. Every session path is checked with RestoredTabSessionPath against the
// directories dirs_for gives for its entry, and emptied when it is not found.
DesktopTabsFile LoadTabsFile(const std::string& state_root,
                             const std::function<std::vector<std::string>(const DesktopTabEntry&)>& dirs_for);

// The single-surface layouts keep one conversation: the active tab, else the first,
// and the first global tab beside it, which only the user's close takes away.
bool SingleSurfaceLayoutStyle(std::string_view style);
DesktopTabsFile SingleSurfaceTabsFile(DesktopTabsFile file);

}  // namespace kestrune::desktop
