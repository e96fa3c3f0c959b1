// The records of a code rewind and of a conversation truncate: restore plans with
// their items and the result of applying one, transcript identities and truncate
// preparations, and the durable intent that makes a rewind of several files
// all-or-nothing across a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "checkpoint/records.h"

namespace kestrune::checkpoint {

inline constexpr std::string_view kConflictCreated = "created";
inline constexpr std::string_view kConflictModified = "modified";
inline constexpr std::string_view kConflictDeleted = "deleted";
inline constexpr std::string_view kConflictUnknownPostState = "unknown-post-state";

struct RestoreItem {
  std::string path;  // relative to the workspace root, cleaned
  FileSnap before;   // the state to restore; Absent() when the file did not exist
  std::optional<Fingerprint> expected_post;
  Fingerprint observed;
  std::string conflict;
};

struct RestorePlan {
  std::string id;
  int64_t from_turn = 0;
  uint64_t generation = 0;
  int64_t conversation_turns = 0;
  std::vector<RestoreItem> items;
};

struct RestoreResult {
  std::vector<std::string> written;
  std::vector<std::string> deleted;
  std::vector<std::string> unchanged;
  bool workspace_mutated = false;
  bool conversation_mutated = false;
  std::string undo_plan_id;
};

// Size and SHA-256 of a transcript file's exact bytes.
struct TranscriptIdentity {
  int64_t size = 0;
  std::string sha256;
  bool operator==(const TranscriptIdentity&) const = default;
};
TranscriptIdentity TranscriptIdentityOf(std::string_view bytes);
void to_json(Json& j, const TranscriptIdentity& id);
// Only the two keys are allowed.
Error FromJson(const Json& j, TranscriptIdentity* out);
bool validTranscriptIdentity(const TranscriptIdentity& id);

struct TruncatePreparation {
  std::string id;
  int64_t from_turn = 0;
  TranscriptIdentity before;
  TranscriptIdentity after;
  bool operator==(const TruncatePreparation&) const = default;
};
bool validTruncatePreparation(const TruncatePreparation& p);

inline constexpr std::string_view kTruncatePrepared = "prepared";
inline constexpr std::string_view kTruncateTranscriptCommitted = "transcript_committed";

struct TruncateIntentRecord {
  int version = 1;
  std::string decision;
  TruncatePreparation preparation;
};
std::string encodeTruncateIntentRecord(const TruncateIntentRecord& r);
Result<TruncateIntentRecord> decodeTruncateIntentRecord(std::string_view bytes, std::string_view id);

// ".truncate-<id>.intent.json", ".truncate-<id>.<turn file>", ".truncate-<id>.commit".
std::string truncateIntentName(std::string_view id);
std::string truncateStageName(std::string_view id, std::string_view turn_file);
std::string truncateMarkerName(std::string_view id);
std::optional<std::string> parseTruncateIntentName(std::string_view name);
struct TruncateOwnedName {
  std::string id;
  std::string turn_file;  // empty for a marker
  bool marker = false;
};
std::optional<TruncateOwnedName> parseTruncateOwnedName(std::string_view name);

inline constexpr std::string_view kRewindPrepared = "prepared";
inline constexpr std::string_view kRewindCommitted = "committed";

struct WorkspaceRestoreItem {
  std::string path;
  Fingerprint before;
  Fingerprint applied;
  uint32_t mode = 0;          // the file's bits when the apply began; 0 when absent
  uint32_t applied_mode = 0;  // the bits the apply writes; 0 when it removes the file
};

struct WorkspaceRestoreRecord {
  int version = 1;
  std::string id;
  std::string state;
  std::string root_identity;
  std::string plan_id;
  std::vector<WorkspaceRestoreItem> items;
};
void to_json(Json& j, const WorkspaceRestoreItem& item);
// A mode outside the permission bits is refused.
Error FromJson(const Json& j, WorkspaceRestoreItem* out);
void to_json(Json& j, const WorkspaceRestoreRecord& r);
// A record without a version decodes as version 0.
Error FromJson(const Json& j, WorkspaceRestoreRecord* out);

// ".workspace-rewind-<id>.intent.json" and ".workspace-rewind-<id>.<n>.before".
std::string workspaceRestoreIntentName(std::string_view id);
std::string workspaceRestoreBlobName(std::string_view id, size_t index);
std::optional<std::string> parseWorkspaceRestoreIntentName(std::string_view name);
struct WorkspaceRestoreBlobName {
  std::string id;
  size_t index = 0;
};
std::optional<WorkspaceRestoreBlobName> parseWorkspaceRestoreBlobName(std::string_view name);
bool validRecoveryFingerprint(const Fingerprint& f);

// A temporary of a strict write of one of the journal's own files (turn files, the
// truncate intent and marker, the rewind intent and its copies): that name, ".tmp-"
// and a non-empty suffix; or the backup link a turn begin keeps.
bool isOwnedJournalTemp(std::string_view name);

}  // namespace kestrune::checkpoint
