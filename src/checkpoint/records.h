// The records of a session's checkpoint journal: one Checkpoint per user turn with
// the before-states of the files the agent changed in it (FileSnap) and a write
// receipt for every change, plus the journal metadata. Each record encodes to the
// compact JSON the journal files hold, keys in a fixed order, and decodes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "diff/change.h"

namespace kestrune::checkpoint {

// A path's observed state; size 0 and an empty digest when absent.
struct Fingerprint {
  bool exists = false;
  int64_t size = 0;
  std::string sha256;
  bool operator==(const Fingerprint&) const = default;
};

// A file's state before the first change of a turn. Absent: no content, no bytes.
// Text: content (UTF-8) with the encoding kind the file had. Binary, and every file
// whose text could not be decoded: the exact bytes, no content, no encoding.
struct FileSnap {
  std::string path;
  std::optional<std::string> content;
  std::optional<std::string> bytes;
  std::optional<int> encoding;
  // Permission bits the file had (low nine bits); 0 when absent or unknown. Restores
  // write the file back with them.
  uint32_t mode = 0;

  bool Absent() const { return !content && !bytes; }
};

inline constexpr std::string_view kOriginAgent = "agent";
inline constexpr std::string_view kOriginUserAuthorized = "user-authorized";

inline constexpr std::string_view kOutcomeUnknown = "unknown";
inline constexpr std::string_view kOutcomeSucceeded = "succeeded";
inline constexpr std::string_view kOutcomeNoOp = "no-op";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeAmbiguous = "ambiguous";

inline constexpr std::string_view kOperationCreate = "create";
inline constexpr std::string_view kOperationUpdate = "update";
inline constexpr std::string_view kOperationDelete = "delete";
inline constexpr std::string_view kOperationRename = "rename";

// Which writer changed which file in which turn, and what came of it.
struct WriteReceipt {
  std::string receipt_id;
  std::string call_id;
  std::string tool;
  std::string path;
  std::vector<std::string> paths;
  std::string group_id;
  int64_t turn = 0;
  std::string origin;
  std::string outcome;
  std::string operation;
  bool complete = false;
  std::optional<Fingerprint> after;
  bool succeeded = false;
  bool changed = false;
  Time recorded_at;
  bool operator==(const WriteReceipt&) const = default;
};

struct Checkpoint {
  int64_t turn = 0;
  std::string association_id;
  Time time;
  std::string prompt;
  int64_t msg_index = 0;
  std::vector<FileSnap> files;
  std::vector<WriteReceipt> receipts;
};

// The content of "journal-meta.json".
struct JournalMeta {
  int64_t version = 2;
  bool history_complete = true;
  int64_t retention_floor = 0;
  int64_t high_watermark = -1;
  int64_t history_gap_through = -1;
  bool operator==(const JournalMeta&) const = default;
};

inline constexpr std::string_view kDurabilityMemory = "memory";
inline constexpr std::string_view kDurabilityDurable = "durable";

// One entry of the checkpoint list.
struct Meta {
  int64_t turn = 0;
  std::string association_id;
  Time time;
  std::string prompt;
  std::vector<std::string> paths;
  std::string durability;
};

// A copy of the whole journal for change provenance.
struct JournalView {
  uint64_t generation = 0;
  std::string session_id;
  std::string root;
  std::string root_identity;
  bool history_complete = true;
  int64_t retention_floor = 0;
  int history_authority_version = 1;
  int64_t high_watermark = -1;
  int64_t history_gap_through = -1;
  std::vector<Checkpoint> turns;
  std::vector<WriteReceipt> receipts;
};

// What the agent reports after a writer tool ran.
struct EditReceipt {
  std::string receipt_id;
  std::string call_id;
  std::string tool;
  diff::Change change;
  bool succeeded = false;
  std::string origin;
  std::string operation;
  std::vector<std::string> paths;
  std::string group_id;
  bool complete = false;
};

void to_json(Json& j, const Fingerprint& f);
void to_json(Json& j, const FileSnap& s);
void to_json(Json& j, const WriteReceipt& r);
void to_json(Json& j, const Checkpoint& c);
void to_json(Json& j, const JournalMeta& m);
void to_json(Json& j, const JournalView& v);

// Decoding follows Go's rules; a document that is not an object is refused.
Error FromJson(const Json& j, Fingerprint* out);
Error FromJson(const Json& j, FileSnap* out);
Error FromJson(const Json& j, WriteReceipt* out);
Error FromJson(const Json& j, Checkpoint* out);
// A file without a version decodes as version 0.
Error FromJson(const Json& j, JournalMeta* out);
// The snapshots of j's "files" member, added to out.
Error AppendFileSnapsFromJson(const Json& j, std::vector<FileSnap>* out);

// The compact JSON of a record, as the journal files hold it.
Result<std::string> MarshalCheckpoint(const Checkpoint& c);
Result<Checkpoint> DecodeCheckpoint(std::string_view bytes);

// exists, the length and the SHA-256 of data (also for no bytes).
Fingerprint fingerprintBytes(std::string_view data);
inline Fingerprint absentFingerprint() {
  return Fingerprint{};
}

// Receipts are equal apart from when they were recorded (an empty path list counts
// as the primary path alone).
bool StableReceiptEqual(const WriteReceipt& a, const WriteReceipt& b);

}  // namespace kestrune::checkpoint
