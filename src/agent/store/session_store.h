// Saving a Session to its transcript file and loading it back, with conflict
// detection between writers. Several runtimes may hold a Session for one file; the
// sidecar's "revision", "content_digest" and "writer_id" (raised by every committed
// save) and each session's persisted record decide whether a save may write.
//
//   auto session = TRY(LoadSession(path));
//   session->Add(message);
//   Error err = SaveSnapshot(*session, path);     // periodic and end-of-turn saves
//   if (auto* c = err.As<SessionSnapshotConflictError>()) {
//     // c->kind: "stale_prefix" (the file is ahead) or "diverged"; nothing written
//   } else if (auto* p = err.As<SessionPersistenceError>()) {
//     // p->transcript_committed: the transcript was replaced, the revision maybe not
//   }
//
// Save (plain) overwrites without a check; SaveRewrite also may overwrite exactly
// the state this session last persisted, after compaction, rewinds or edits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/transcript/session.h"
#include "base/error.h"

namespace kestrune::agent {

inline const Error kErrSessionSnapshotConflict =
    Error::New("session snapshot conflicts with newer transcript");

// The save reached its write step and failed; the text is the cause's.
struct SessionPersistenceError {
  Error err;
  bool transcript_committed = false;  // the transcript file holds the new content
  bool transcript_durable = false;    // ... and it was flushed
};
Error MakeSessionPersistenceError(Error cause, bool committed, bool durable);

inline constexpr std::string_view kConflictStalePrefix = "stale_prefix";
inline constexpr std::string_view kConflictDiverged = "diverged";

// Another writer changed the file in a way this session's history does not contain.
// Unwraps to kErrSessionSnapshotConflict.
struct SessionSnapshotConflictError {
  std::string path;
  std::string kind;  // kConflictStalePrefix or kConflictDiverged
  int64_t existing_messages = 0;
  int64_t snapshot_messages = 0;
  int64_t base_revision = 0;
  int64_t disk_revision = 0;
};
Error MakeSessionSnapshotConflictError(SessionSnapshotConflictError conflict);

Error Save(Session& session, std::string_view path);
Error SaveSnapshot(Session& session, std::string_view path);
Error SaveRewrite(Session& session, std::string_view path);

// The transcript at path, repaired as a session (NormalizeSession) and marked as
// loaded (not verified). A repair counts as a rewrite of the loaded revision, so
// snapshot saves may replace that revision (and no other writer's). Open errors
// unchanged; "decode <path>: ..." otherwise.
Result<SessionPtr> LoadSession(std::string_view path);

// Replaces a loaded session's messages by their session repair, as a rewrite; marks
// the session dirty when the repair changed them.
void NormalizeSession(Session& session);

// ---- the steps of a save (for recovery branches and tests) ----

struct ContentRevision {
  int64_t revision = 0;
  std::string digest;  // trimmed hex "content_digest"
};
// (0, "") when the sidecar is missing or unreadable.
ContentRevision sessionContentRevision(std::string_view path);
// Raises "revision" to max(its value, base) + 1 under the sidecar's lock and stores
// the digest (raw bytes) and this process's writer id; the new revision.
Result<int64_t> recordSessionContentRevision(const std::string& path, int64_t base_revision,
                                             std::string_view digest);

enum class SaveMode { kPlain, kSnapshot, kRewrite };

// The persisted record when it describes the canonical form of path, else zero.
SessionPersistState persistState(const Session& session, std::string_view path);
bool snapshotFastPathEligible(const Session& session, std::string_view path);
void invalidateVerifiedSnapshot(Session& session, std::string_view path);
// file: the transcript file as this save left it (a save that wrote it whole or
// appended to it), else unknown.
void markPersisted(Session& session, std::string_view path, uint64_t version, int64_t rewrite_version,
                   int64_t revision, bool verified, std::shared_ptr<const TranscriptDigest> digest,
                   PersistedTranscriptFile file = {});
// The file still holds exactly what the record says this session persisted.
bool ownsPersistedState(const SessionPersistState& record, uint64_t snapshot_version, int64_t disk_revision,
                        std::string_view disk_digest);
// ... and the session rewrote its history since.
bool ownsNewerPersistedRewrite(const SessionPersistState& record, uint64_t snapshot_version,
                               int64_t snapshot_rewrite_version, int64_t disk_revision,
                               std::string_view disk_digest);

struct SnapshotWrite {
  // Null when the save took no copy: the list is copied only if the file has to be
  // decoded and compared with it.
  const Messages* messages = nullptr;
  uint64_t version = 0;
  int64_t rewrite_version = 0;
  bool rewrite = false;
  std::string_view data;  // the encoding of messages, as the save writes it
};
// Run under both locks of path: the base revision for the write, or the read error
// or a SessionSnapshotConflictError. The file's bytes are compared with the
// encoding first, and hashed as they are against the record; only a file that
// neither settles is decoded and encoded again. Nothing (no value, no error): the
// write had no list, and the session changed since data was encoded, so the save
// starts again with a copy.
Result<std::optional<int64_t>> checkSnapshotWrite(const Session& session, const std::string& path,
                                                  const SnapshotWrite& write);

}  // namespace kestrune::agent
