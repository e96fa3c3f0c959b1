// The appended tail of a turn file. A writer call adds a snapshot and a receipt to
// the current turn; instead of rewriting the whole turn (whose snapshots hold the
// before-state of every file touched so far) the change is appended as one record,
// so a call costs the same however many calls came before it in the turn.
//
// A turn file is the compact JSON of its Checkpoint, as it always was, followed by
// zero or more records, each "\n", the SHA-256 (hex) of its JSON, " ", the JSON's
// length in decimal, " " and the JSON. Compact JSON holds no raw newline, so the
// first one ends the checkpoint. A record cut short by a crash, damaged, or followed
// by anything but another record ends the tail: it was never acknowledged, nor was
// anything after it, so they are ignored. A record that digests but does not fit
// the checkpoint rejects the file like any other damage.
//
// The file may end in zeros: space reserved for the next records, so that writing
// one fills space the file has instead of growing it (see PersistenceOps), or what a
// crash left where data did not reach the disk. Compact JSON holds no NUL either:
// the checkpoint ends at the first newline or NUL, and the tail at the first zero.
//
// A record that adds snapshots with content keeps that content out of its JSON: the
// length reads "<JSON length>+<blob length>", and the JSON is followed by the blobs,
// the snapshots' content (UTF-8 text, or the exact bytes) as it is, one after the
// other. The JSON lists each blob ("blobs": the snapshot it belongs to by its index
// in the record's "files", its size, whether it is bytes, and its CRC-32C); the
// snapshot itself is written without content. The digest covers the JSON, the
// CRC-32C each blob, so a blob cut short or damaged ends the tail like a damaged
// record. The content is thus written as it is, neither escaped nor hashed with
// SHA-256, however large the file. (Readers before this form stop at such a record.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "checkpoint/persistence_ops.h"
#include "checkpoint/records.h"

namespace kestrune::checkpoint {

// The checkpoint part of a turn file's bytes and its tail (which may be zeros).
std::pair<std::string_view, std::string_view> splitTurnFile(std::string_view bytes);

// Applies the valid records of tail to cp.
Error applyTurnTail(std::string_view tail, Checkpoint* cp);

// What a turn file on disk holds, as far as appending to it is concerned.
struct TurnOnDisk {
  int64_t turn = 0;
  // The checkpoint's own fields.
  std::string association_id;
  Time time;
  std::string prompt;
  int64_t msg_index = 0;
  std::vector<std::string> file_paths;
  std::vector<WriteReceipt> receipts;
  FileMark mark;
  off_t end = 0;       // where the next record goes; zeros from there to mark.size
  size_t records = 0;  // appended since the file was written whole
};

// What was written when cp was written whole, the file's identity left unset.
TurnOnDisk turnOnDiskOf(const Checkpoint& cp);

// What the caller changed in a turn since its file was last written, when it knows:
// the receipts it replaced (by index; those past the file's end are added anyway).
// Without it every receipt is compared with the file's, which costs a turn of many
// calls more with each call.
struct TurnChange {
  std::vector<size_t> replaced_receipts;
};

// The record that takes the file from disk to cp, or nothing when cp does not
// extend what is on disk (then the turn is written whole). With change, receipts
// within the file's length that it does not name are taken to be the file's.
// It replaces what out held and keeps out's buffer; false for nothing.
bool turnTailRecordInto(std::string& out, const TurnOnDisk& disk, const Checkpoint& cp,
                        const TurnChange* change = nullptr);

// Brings disk up to cp after its record was appended (with the same change).
void advanceTurnOnDisk(TurnOnDisk* disk, const Checkpoint& cp, const TurnChange* change = nullptr);

// CRC-32C (Castagnoli) of data, as the blobs of a record carry it.
uint32_t crc32c(std::string_view data);

}  // namespace kestrune::checkpoint
