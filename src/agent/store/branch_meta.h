// The metadata sidecar of a session transcript ("<path>.meta"): identity and lineage,
// display data, the desktop tab's modes, the persistence fields that let writers
// detect each other, and the marker of a turn that was running when the process
// stopped. Every change is a locked read, change and atomic replacement, so any
// number of processes may update one sidecar, and "revision" never moves backwards.
//
//   TRY(UpdateBranchMetaPreserveUpdated(path, [](BranchMeta& m) { m.goal = goal; }));
//   auto [meta, found] = TRY(LoadBranchMeta(path));
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace kestrune::agent {

struct InFlightTurnMeta {
  int64_t start_message_index = 0;
  bool preserve_user = false;
  Time started_at;

  bool operator==(const InFlightTurnMeta&) const = default;
};

struct BranchMeta {
  std::string id;
  std::string name;
  std::string parent_id;
  int64_t fork_turn = 0;
  int64_t fork_message_index = 0;
  Time created_at;
  Time updated_at;
  std::string scope;
  std::string workspace_root;
  std::string topic_id;
  std::string topic_title;
  std::string custom_title;
  std::string model;
  std::string token_mode;
  std::string mode;
  std::string tool_approval_mode;
  std::string goal;
  bool student_mode = false;
  std::string skill_profile;
  bool recovered = false;
  std::string recovery_reason;
  std::string recovery_digest;
  std::string recovery_root_id;
  int64_t revision = 0;
  std::string content_digest;
  std::string writer_id;
  int64_t schema_version = 0;
  int64_t turns = 0;
  std::string preview;
  std::optional<InFlightTurnMeta> in_flight_turn;

  // "project" when scope is exactly that, else "global".
  std::string DefaultScope() const;
  bool operator==(const BranchMeta&) const = default;
};
void to_json(Json& j, const InFlightTurnMeta& v);
void to_json(Json& j, const BranchMeta& v);
Error FromJson(const Json& j, InFlightTurnMeta* out);
Error FromJson(const Json& j, BranchMeta* out);

// A sidecar that no longer decodes is copied aside as "<path>.meta.corrupt-<unix
// nanoseconds>" before it is rebuilt; copies older than this are removed when the
// next one is set aside beside them.
inline constexpr std::chrono::hours kCorruptCopyMaxAge{24 * 30};

// "<path>.meta"; "" for an empty path.
std::string BranchMetaPath(std::string_view session_path);
// The base name without its last extension ("a/b/c.jsonl" -> "c"); "" for "".
std::string BranchID(std::string_view path);

struct LoadedBranchMeta {
  BranchMeta meta;
  bool found = false;
};
// Not found without error for a missing sidecar or an empty path; invalid JSON (an
// empty file included) fails with "decode branch meta <sidecar>: ...". An empty "id"
// is filled from the path.
Result<LoadedBranchMeta> LoadBranchMeta(std::string_view session_path);
// The same for a session file directly in the directory open as dir_fd (AT_FDCWD:
// session_path as it stands), looking up only the sidecar's name there. The status of
// the sidecar read is left in st_out when one was read.
Result<LoadedBranchMeta> LoadBranchMetaAt(int dir_fd, std::string_view session_path,
                                          struct stat* st_out = nullptr);
// The trimmed "model" when the sidecar names one; errors read as absent.
std::optional<std::string> LoadSessionModel(std::string_view session_path);

// Writers; each holds the sidecar's write lock (in-process, then "<sidecar>.lock").
Error SaveBranchMeta(std::string_view session_path, BranchMeta meta);  // "updated_at" = now
Result<BranchMeta> EnsureBranchMeta(std::string_view session_path);
using BranchMetaChange = std::function<void(BranchMeta&)>;
Error UpdateBranchMetaPreserveUpdated(std::string_view session_path, const BranchMetaChange& change);
Error RenameSession(std::string_view session_path, std::string_view title);
Error UpdateSessionMeta(std::string_view session_path, std::string_view model, std::string_view preview,
                        int64_t turns, bool touch);
Error MarkSessionInFlightTurn(std::string_view session_path, int64_t start_message_index, bool preserve_user);
Error ClearSessionInFlightTurn(std::string_view session_path);

// ---- the building blocks of the writers (also used by saves and recovery) ----

Error withBranchMetaWriteLock(std::string_view session_path, const std::function<Error()>& action);
// Caller holds the write lock.
Error saveBranchMetaUnlocked(std::string_view session_path, bool touch, BranchMeta meta);
// Caller holds the write lock: the bytes mutateBranchMeta (without touch) would write
// after change, for a sidecar that exists and decodes; otherwise the read's error,
// and the caller leaves the sidecar to mutateBranchMeta, which rebuilds it.
Result<std::string> changedBranchMetaBytesUnlocked(std::string_view session_path,
                                                   const BranchMetaChange& change);
struct MutatedBranchMeta {
  BranchMeta meta;
  bool found = false;
};
// Locked read, change and write. A sidecar that is empty or does not decode is
// rebuilt from initialBranchMeta with a warning when create is set (otherwise its
// decode error is returned), so one damaged file cannot fail every later save.
Result<MutatedBranchMeta> mutateBranchMeta(std::string_view session_path, bool touch, bool create,
                                           const BranchMetaChange& change);
// "id" from the path, both times the transcript's modification time (now when it
// does not exist), in UTC.
BranchMeta initialBranchMeta(std::string_view session_path);
// A newer revision on disk wins with its digest and writer; an equal one fills a
// blank digest or writer.
void preserveBranchMetaPersistence(BranchMeta& fresh, const BranchMeta& existing);

}  // namespace kestrune::agent
