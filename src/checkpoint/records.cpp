/*
 * Turns the checkpoint records into compact JSON and back by means of one constexpr field table
 * per record, which fixes the key order, the keys that may be left out and any special reader or
 * writer. The encoders and decoders walk these tables, so a change to a table changes the bytes of
 * the journal. Whole checkpoints are appended directly to a string when written but parsed into a
 * tree when read. The fingerprint and receipt comparison helpers at the end build on the same
 * records.
 */
#include "checkpoint/records.h"

#include "base/json_shape.h"
#include "base/hash.h"
#include "base/json_table.h"

namespace kestrune::checkpoint {

namespace {

using json::Field;
using json::Omit;

// JSON strings cannot carry arbitrary bytes: 01 02 is stored as "AQI=".
Json WriteBase64(const std::string& bytes) {
  return Base64StdEncode(bytes);
}

// A missing or null key leaves *out as it was, which in a fresh FileSnap means no bytes. A wrong
// type or bad base64 is an error, and *out is then untouched as well.
Error ReadBase64(const Json& object, std::string_view key, std::optional<std::string>* out) {
  const Json* raw = FindKeyFold(object, key);
  if (raw == nullptr || raw->is_null()) return {};
  TRY(ExpectType(*raw, Json::value_t::string, key));
  auto decoded = Base64StdDecode(raw->get_ref<const std::string&>());
  if (!decoded) return Errorf("illegal base64 data in field %q: %w", key, decoded.error());
  *out = std::move(*decoded);
  return {};
}

// Only the permission bits are kept, whatever else a damaged file holds.
Error ReadPermissionBits(const Json& object, std::string_view key, uint32_t* out) {
  // Read at full width and masked afterwards, so 4294967295 becomes 0777 and is not refused. A
  // negative number still fails in GetUint.
  uint64_t mode = 0;
  TRY(GetUint(object, key, &mode));
  *out = static_cast<uint32_t>(mode & 0777);
  return {};
}

// No field may be omitted: an absent path is written out in full with exists false and size 0.
constexpr auto kFingerprintFields =
    json::Fields(Field{"exists", &Fingerprint::exists}, Field{"size", &Fingerprint::size},
                 Field{"sha256", &Fingerprint::sha256});

// Content has no omit rule, so a binary or absent file shows "content":null, while bytes, encoding
// and a zero mode disappear. Mode is a decimal number: 0600 is written as 384.
constexpr auto kFileSnapFields =
    json::Fields(Field{"path", &FileSnap::path}, Field{"content", &FileSnap::content},
                 Field{"bytes", &FileSnap::bytes, Omit::kAbsent, WriteBase64, ReadBase64},
                 Field{"encoding", &FileSnap::encoding, Omit::kAbsent},
                 Field{"mode", &FileSnap::mode, Omit::kZero, nullptr, ReadPermissionBits});

// Succeeded and changed are written even when false, but a false complete is left out.
constexpr auto kReceiptFields = json::Fields(
    Field{"receiptId", &WriteReceipt::receipt_id, Omit::kEmpty}, Field{"callId", &WriteReceipt::call_id},
    Field{"tool", &WriteReceipt::tool}, Field{"path", &WriteReceipt::path},
    Field{"paths", &WriteReceipt::paths, Omit::kEmpty},
    Field{"groupId", &WriteReceipt::group_id, Omit::kEmpty}, Field{"turn", &WriteReceipt::turn},
    Field{"origin", &WriteReceipt::origin, Omit::kEmpty},
    Field{"outcome", &WriteReceipt::outcome, Omit::kEmpty},
    Field{"operation", &WriteReceipt::operation, Omit::kEmpty},
    Field{"complete", &WriteReceipt::complete, Omit::kZero},
    Field{"after", &WriteReceipt::after, Omit::kAbsent}, Field{"succeeded", &WriteReceipt::succeeded},
    Field{"changed", &WriteReceipt::changed}, Field{"recordedAt", &WriteReceipt::recorded_at});

constexpr auto kCheckpointFields = json::Fields(
    Field{"turn", &Checkpoint::turn}, Field{"associationId", &Checkpoint::association_id, Omit::kEmpty},
    Field{"time", &Checkpoint::time}, Field{"prompt", &Checkpoint::prompt},
    Field{"msgIndex", &Checkpoint::msg_index}, Field{"files", &Checkpoint::files, Omit::kNull},
    Field{"receipts", &Checkpoint::receipts, Omit::kEmpty});

constexpr auto kJournalMetaFields = json::Fields(
    Field{"version", &JournalMeta::version}, Field{"historyComplete", &JournalMeta::history_complete},
    Field{"retentionFloor", &JournalMeta::retention_floor},
    Field{"highWatermark", &JournalMeta::high_watermark},
    Field{"historyGapThrough", &JournalMeta::history_gap_through});

constexpr auto kJournalViewFields = json::Fields(
    Field{"generation", &JournalView::generation}, Field{"sessionId", &JournalView::session_id},
    Field{"root", &JournalView::root}, Field{"rootIdentity", &JournalView::root_identity, Omit::kEmpty},
    Field{"historyComplete", &JournalView::history_complete},
    Field{"retentionFloor", &JournalView::retention_floor},
    Field{"historyAuthorityVersion", &JournalView::history_authority_version},
    Field{"highWatermark", &JournalView::high_watermark},
    Field{"historyGapThrough", &JournalView::history_gap_through}, Field{"turns", &JournalView::turns},
    Field{"receipts", &JournalView::receipts});

}  // namespace

// The last argument names the record in decode errors: an array in place of a checkpoint is
// reported as field "checkpoint".
KESTRUNE_JSON_RECORD(Fingerprint, kFingerprintFields, "fingerprint")
KESTRUNE_WIRE_RECORD(Fingerprint, kFingerprintFields, "RejectFingerprint");
KESTRUNE_JSON_RECORD(FileSnap, kFileSnapFields, "files")
KESTRUNE_JSON_RECORD(WriteReceipt, kReceiptFields, "receipts")
KESTRUNE_JSON_RECORD(Checkpoint, kCheckpointFields, "checkpoint")

void to_json(Json& j, const JournalMeta& m) {
  json::Encode(j, m, kJournalMetaFields);
}

// A file without a version is of no version this program knows.
Error FromJson(const Json& j, JournalMeta* out) {
  // Decoding leaves a member alone when its key is missing. Without this reset the default 2 would
  // survive and the file would pass as version 2.
  out->version = 0;
  return json::Decode(j, out, kJournalMetaFields, "journalMeta");
}

void to_json(Json& j, const JournalView& v) {
  json::Encode(j, v, kJournalViewFields);
}

// Reads into a local list first, so a damaged entry fails the call with *out unchanged; on success
// the new snapshots follow those already there.
Error AppendFileSnapsFromJson(const Json& j, std::vector<FileSnap>* out) {
  std::vector<FileSnap> snaps;
  TRY(json::Read(j, "files", &snaps));
  out->insert(out->end(), std::make_move_iterator(snaps.begin()), std::make_move_iterator(snaps.end()));
  return {};
}

// A turn holds the before-state of every file it changed: it is written straight
// into the output rather than copied into a tree first.
Result<std::string> MarshalCheckpoint(const Checkpoint& c) {
  std::string out;
  TRY(json::Append(out, c, kCheckpointFields));
  return out;
}

// Keys missing from the JSON keep the defaults of a new Checkpoint. Bad syntax and wrong shapes
// both come back as the error.
Result<Checkpoint> DecodeCheckpoint(std::string_view bytes) {
  Json j = TRY(ParseJson(bytes));
  Checkpoint c;
  TRY(FromJson(j, &c));
  return c;
}

// Empty data gives exists true and a real digest, so an empty file never equals
// absentFingerprint().
Fingerprint fingerprintBytes(std::string_view data) {
  return Fingerprint{true, static_cast<int64_t>(data.size()), Sha256Hex(data)};
}

// Compares the encoded JSON of two adjusted copies, so a receipt with path "a.txt" and no paths
// equals one with paths {"a.txt"}. The turn still counts. If either copy fails to encode, the
// answer is false.
bool StableReceiptEqual(const WriteReceipt& a, const WriteReceipt& b) {
  auto stable = [](WriteReceipt r) {
    r.recorded_at = Time();
    if (r.paths.empty()) r.paths = {r.path};
    return Marshal(Json(r));
  };
  auto ea = stable(a);
  auto eb = stable(b);
  return ea && eb && *ea == *eb;
}

}  // namespace kestrune::checkpoint
