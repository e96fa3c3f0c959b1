// What a tab's change list showed, kept so that a later reject of one hunk can prove
// itself against it: the exact bytes, provenance and hunks of every offered file, the
// root, session, controller and journal they were computed under, and the pinned
// root's directory handle. A tab has at most one current snapshot; each lives 300
// seconds, at most 128 are kept, and a tab's is dropped as soon as its controller
// changes (CloseTab), so no reject acts on what an older controller showed.
//
//   auto [authority, request] = cache.BeginRequest(tab_id);
//   ... read the workspace, build views and the snapshot ...
//   auto [ok, reason] = cache.ReplaceAtRequest(std::move(snapshot), {authority, request});
//   if (!ok) the view is stale with reason;
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "desktop/core/services.h"
#include "desktop/telemetry/flush_timer.h"
#include "fileutil/file.h"
#include "provenance/records.h"

namespace kestrune::desktop {

inline const Error kErrRejectSnapshotStale = Error::New("selective reject snapshot is stale");
inline const Error kErrRejectSnapshotAmbiguous = Error::New("selective reject snapshot authority is ambiguous");
inline const Error kErrRejectHunkStale = Error::New("selective reject hunk is stale");
inline const Error kErrRejectSnapshotIncomplete = Error::New("selective reject snapshot authority is incomplete");

inline constexpr std::chrono::seconds kWorkspaceChangeSnapshotTTL{300};
inline constexpr size_t kWorkspaceChangeSnapshotLimit = 128;

struct WorkspaceChangeSnapshotFile {
  std::string path;
  std::string before;
  std::string current;
  provenance::FileState state;  // its earliest before-state without the content (that is `before`)
  provenance::HunkResult hunk_result;
};

// Immutable once published, but for the two times the cache fills.
struct WorkspaceChangeSnapshot {
  std::string id;  // "workspace-" and 32 hex digits
  std::string tab_id;
  std::string root_id;
  std::string root_path;
  std::string root_handle_identity;
  std::string session_id;
  std::string controller_boot_id;  // empty: the tab had no controller
  uint64_t controller_epoch = 0;
  uint64_t journal_generation = 0;
  Time created_at;
  Time expires_at;
  fileutil::File root;
  std::map<std::string, WorkspaceChangeSnapshotFile> files;
  std::map<std::string, provenance::Hunk> hunks;
};

// What a reject lookup found, handed back unchanged to RejectAuthorityTokenCurrent.
// The snapshot pointer is compared by identity only; the file is the holder's copy.
struct WorkspaceRejectAuthorityToken {
  std::shared_ptr<const WorkspaceChangeSnapshot> snapshot;
  std::string current_id;
  std::string tab_id;
  std::string snapshot_id;
  std::string hunk_id;
  std::string root_id;
  std::string root_path;
  std::string root_handle_identity;
  std::string session_id;
  std::string controller_boot_id;
  uint64_t controller_epoch = 0;
  uint64_t journal_generation = 0;
  Time created_at;
  WorkspaceChangeSnapshotFile file;
};

// The tab's two counters as an inventory run saw them when it began.
struct WorkspaceChangeRequest {
  uint64_t authority = 0;
  uint64_t request = 0;
};

struct WorkspaceChangePublication {
  bool published = false;
  std::string reason;  // "invalid-snapshot", "tab-authority-changed", "workspace-refresh-superseded"
};

using WorkspaceChangeTimer = telemetry::TelemetryTimer;
using WorkspaceChangeAfterFunc = telemetry::TelemetryAfterFunc;

struct WorkspaceChangeSnapshotOptions {
  const Clock* clock = nullptr;       // null: the system clock
  WorkspaceChangeAfterFunc after_func;  // empty: the system's one-shot timers
  std::function<void()> on_close;     // after a snapshot's root handle was closed
};

// The cache is the App's WorkspaceChanges service; it is made as a shared object
// (NewWorkspaceChangeSnapshotCache), which its expiry timers reach weakly. Its mutex is the innermost lock:
// under it nothing is called but handle closes, on_close, the clock and the timer
// factory, so CloseTab may come from code that holds any other lock.
class WorkspaceChangeSnapshotCache final : public WorkspaceChanges,
                                           public std::enable_shared_from_this<WorkspaceChangeSnapshotCache> {
 public:
  explicit WorkspaceChangeSnapshotCache(WorkspaceChangeSnapshotOptions options = {});
  ~WorkspaceChangeSnapshotCache() override;

  WorkspaceChangeSnapshotCache* Snapshots() override { return this; }
  void CloseTab(std::string_view tab_id) override;
  void Shutdown() override;

  Time Now() const;
  WorkspaceChangeRequest BeginRequest(std::string_view tab_id);
  // Takes the snapshot (and its root handle) in every case.
  WorkspaceChangePublication ReplaceAtRequest(std::unique_ptr<WorkspaceChangeSnapshot> snapshot,
                                              WorkspaceChangeRequest begun);
  Result<WorkspaceRejectAuthorityToken> RejectAuthorityToken(std::string_view tab_id, std::string_view snapshot_id,
                                                             std::string_view hunk_id);
  bool RejectAuthorityTokenCurrent(const WorkspaceRejectAuthorityToken& token);

  // For tests and diagnostics: the ids held, oldest first, and a tab's current id.
  std::vector<std::string> Order();
  std::string CurrentID(std::string_view tab_id);

 private:
  void ShutdownLocked();
  void PurgeExpiredLocked(Time now);
  void RemoveLocked(const std::string& id);
  void ScheduleExpiryLocked();
  void CloseSnapshotRootLocked(WorkspaceChangeSnapshot& snapshot);
  void Fired(uint64_t generation);

  WorkspaceChangeSnapshotOptions options_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<WorkspaceChangeSnapshot>> entries_;
  std::map<std::string, std::string, std::less<>> current_;
  std::vector<std::string> order_;
  std::shared_ptr<WorkspaceChangeTimer> timer_;
  uint64_t timer_generation_ = 0;
  bool closed_ = false;
  std::map<std::string, uint64_t, std::less<>> authority_;
  std::map<std::string, uint64_t, std::less<>> requests_;
};

std::shared_ptr<WorkspaceChangeSnapshotCache> NewWorkspaceChangeSnapshotCache(
    WorkspaceChangeSnapshotOptions options = {});

}  // namespace kestrune::desktop
