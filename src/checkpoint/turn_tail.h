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
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "checkpoint/persistence_ops.h"
#include "checkpoint/records.h"

namespace kestrune::checkpoint {

// The checkpoint part of a turn file's bytes and its tail.
std::pair<std::string_view, std::string_view> splitTurnFile(std::string_view bytes);

// Applies the valid records of tail to cp.
Error applyTurnTail(std::string_view tail, Checkpoint* cp);

// What a turn file on disk holds, as far as appending to it is concerned.
struct TurnOnDisk {
  int64_t turn = 0;
  std::string header;  // the checkpoint's own fields, encoded
  std::vector<std::string> file_paths;
  std::vector<WriteReceipt> receipts;
  FileMark mark;
};

// The header of cp as TurnOnDisk keeps it.
std::string turnHeader(const Checkpoint& cp);
// What was written when cp was written whole, the file's identity left unset.
TurnOnDisk turnOnDiskOf(const Checkpoint& cp);

// The record that takes the file from disk to cp, or nothing when cp does not
// extend what is on disk (then the turn is written whole).
std::optional<std::string> turnTailRecord(const TurnOnDisk& disk, const Checkpoint& cp);

// Brings disk up to cp after its record was appended.
void advanceTurnOnDisk(TurnOnDisk* disk, const Checkpoint& cp);

}  // namespace kestrune::checkpoint
