// Naming new session files, the preview and user-turn count that lists show, the
// ordered listings of a session directory (from the sidecars, back-filling older
// ones, or kept in memory and checked against the sidecars' status), and
// cleanup-pending markers that hide a session from every list while its removal is
// unfinished, so an interrupted cleanup is neither shown nor forgotten.
//
//   TRY(MarkCleanupPending(path, "clear"));       // hidden from now on
//   ... remove the session's files ...
//   TRY(ClearCleanupPending(path));
//   // at start: ReconcileCleanupPending(dir, finish) hands leftovers to their owner
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/store/branch_meta.h"
#include "agent/transcript/storage_equal.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace kestrune::agent {

// "<dir>/<UTC yyyymmdd-hhmmss.nnnnnnnnn>-<safe name>.jsonl".
std::string NewSessionPath(std::string_view dir, std::string_view name);
// existing when set, else a new path in dir when dir is set, else "".
std::string ContinueSessionPath(std::string_view existing, std::string_view dir, std::string_view name);
// The name trimmed, unsafe characters "-", cut to max UTF-16 units, trailing points
// and blanks dropped; "session" when nothing is left.
std::string safeSessionFilenameComponent(std::string_view text, size_t max = 96);
// At most 80 characters: longer texts keep 77 and get "…".
std::string truncatePreview(std::string_view text);

struct SessionPreviewInfo {
  std::string preview;
  int64_t turns = 0;  // user messages
};
// The preview of the first user message that has one (messages holding only
// transient blocks are passed over) and the number of user messages.
SessionPreviewInfo SessionPreviewFromMessages(const Messages& messages);
// The same read from a transcript file value by value; stops quietly at the first
// value that does not decode; an unopenable file gives ("", 0).
SessionPreviewInfo previewSession(std::string_view path);
// What other parts of the system call to show a session file in a list.
inline SessionPreviewInfo SessionPreview(std::string_view path) {
  return previewSession(path);
}

struct SessionOrderInfo {
  std::string path;
  Time created_at;
  Time last_activity_at;
  Time mod_time;
  std::string scope;  // "project" or "global"
  std::string workspace_root;
  std::string topic_id;
  std::string topic_title;
  std::string custom_title;
  bool recovered = false;
  std::string recovery_reason;
  std::string recovery_digest;
  std::string parent_id;
  int64_t turns = 0;
  std::string preview;
  int64_t schema_version = 0;

  bool operator==(const SessionOrderInfo&) const = default;
};

struct SessionInfo {
  std::string path;
  Time created_at;
  Time last_activity_at;
  Time mod_time;
  std::string preview;
  int64_t turns = 0;
  std::string scope;
  std::string workspace_root;
  std::string topic_id;
  std::string topic_title;
  std::string custom_title;
  bool recovered = false;
  std::string recovery_reason;
  std::string recovery_digest;
  std::string parent_id;
};

struct BranchInfo {
  BranchMeta meta;
  std::string path;
  Time mod_time;  // of the transcript
  std::string preview;
  int64_t turns = 0;
};

// The path is not blank and no cleanup is pending for it.
bool IsVisibleSession(std::string_view path);
// Newest activity first, equal times by path. A missing directory lists nothing.
Result<std::vector<SessionOrderInfo>> ListSessionOrder(std::string_view dir);

// ListSessionOrder kept in memory between listings: each listing looks at the
// directory's status and at every sidecar's, and reads again only what is new or
// whose device, inode, size, modification or change time differ from what it read:
// the directory's entries, since any name added, removed or renamed there changes
// the directory's own times, and each sidecar, since one may be rewritten in place.
// Sessions without a usable sidecar are listed as ListSessionOrder lists them, each
// time. What changed within kSessionOrderSettle before it was read is read again
// next time too: a file system whose clock ticks coarsely could give a second change
// in the same tick the very same status. While nothing changed, the order itself is
// kept and not sorted again. A listing that must read kParallelReads sidecars or
// more, as the first one of a large directory does, reads them on a few threads
// where the process may run them. Safe to use from several threads.
//
//   SessionOrderCache order;
//   auto sessions = TRY(order.List(dir));    // what ListSessionOrder(dir) gives now
//   auto paths = TRY(order.ListPaths(dir));  // only its paths, in that order
class SessionOrderCache {
 public:
  static constexpr std::chrono::seconds kSessionOrderSettle{2};
  // At most this many directories are kept; the one listed longest ago goes first.
  static constexpr size_t kMaxDirs = 16;
  static constexpr size_t kParallelReads = 128;

  explicit SessionOrderCache(const Clock& clock = SystemClock()) : clock_(clock) {}

  Result<std::vector<SessionOrderInfo>> List(std::string_view dir);
  Result<std::vector<std::string>> ListPaths(std::string_view dir);
  // The sidecars the last listing read, or failed to read, rather than took from what
  // it kept (missing ones are not counted).
  size_t LastReads() const;
  // Whether the last listing read the directory's entries rather than took the ones
  // it kept.
  bool LastReadEntries() const;

 private:
  struct FileStatus {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStatus&) const = default;
  };
  // One session file of a kept listing.
  struct Slot {
    std::string name, path;
    std::string sidecar;            // what the sidecar is looked up as through the directory
    bool marker_elsewhere = false;  // its cleanup marker lies outside the directory
    std::optional<FileStatus> kept;        // the sidecar's status when info may be used again
    std::optional<SessionOrderInfo> info;  // as last read; none when it was left out
  };
  struct KeptDir {
    std::optional<FileStatus> status;  // the directory's when its entries were read, if settled
    std::vector<Slot> slots;           // by name
    std::vector<size_t> order;         // the listed slots, newest first
    bool order_kept = false;  // order holds only kept entries, of every slot
    uint64_t listed = 0;      // the listing that last used it
  };
  static FileStatus StatusOf(const struct stat& st);
  // The directory as now, kept in dirs_; caller holds mu_.
  Result<const KeptDir*> Refresh(const std::string& dir);

  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, KeptDir, std::less<>> dirs_;  // under mu_
  uint64_t calls_ = 0;                                // under mu_
  size_t last_reads_ = 0;                             // under mu_
  bool last_read_entries_ = false;                    // under mu_
};
// ListSessionOrder without sessions that have no user message; previews of older
// sidecars are computed once and written back.
Result<std::vector<SessionInfo>> ListSessions(std::string_view dir);
// Sessions with a user message, oldest "created_at" first, equal times by id.
Result<std::vector<BranchInfo>> ListBranches(std::string_view dir);

struct CleanupPendingMeta {
  std::string operation;
  int64_t created_at = 0;  // Unix milliseconds
};
struct CleanupPendingInfo {
  std::string session_path;
  std::string marker_path;
  CleanupPendingMeta meta;
};

std::string CleanupPendingPath(std::string_view session_path);
Error MarkCleanupPending(std::string_view session_path, std::string_view operation);
Error ClearCleanupPending(std::string_view session_path);
bool IsCleanupPending(std::string_view session_path);
// The session's marker, none when it has none; a marker that cannot be decoded fails.
Result<std::optional<CleanupPendingMeta>> ReadCleanupPending(std::string_view session_path);
// The markers of dir by session path.
Result<std::vector<CleanupPendingInfo>> ListCleanupPending(std::string_view dir);
// Hands every marker to action in order and reports all failures together.
Error ReconcileCleanupPending(std::string_view dir,
                              const std::function<Error(const CleanupPendingInfo&)>& action);

}  // namespace kestrune::agent
