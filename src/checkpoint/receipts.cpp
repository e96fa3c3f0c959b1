// Pre-edit snapshots and write receipts: the before-state of a writer's file is
// checked against its preview and recorded once per path and turn with an in-flight
// receipt; after the writer ran the receipt is resolved from a fresh fingerprint.
#include "base/filepath.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/strings.h"
#include "checkpoint/ahead_hash.h"
#include "checkpoint/store.h"
#include "fileutil/encoding/encoding.h"

namespace kestrune::checkpoint {

// The new text an edit is expected to leave, with its digest being worked out on another thread.
// The digest holds for exactly these bytes, so AfterDigest compares them with the file's before it
// uses it. The text is a copy of its own, so the pending edit does not depend on the caller's
// Change staying alive.
struct ExpectedAfter {
  std::shared_ptr<const std::string> bytes;
  std::shared_future<std::string> sha256;
};

namespace {

using fileutil::encoding::Kind;

// 1 MiB: the read buffer is kept between calls up to this capacity.
constexpr size_t kKeptReadBuffer = size_t{1} << 20;

// Any kind other than create and delete is recorded as an update.
std::string OperationForKind(std::string_view kind) {
  if (kind == kOperationCreate) return std::string(kOperationCreate);
  if (kind == kOperationDelete) return std::string(kOperationDelete);
  return std::string(kOperationUpdate);
}

// UTF-8 is its own decoding: such bytes are compared and kept as they were read.
bool decodesToItself(int kind) {
  return kind == static_cast<int>(Kind::kUTF8);
}

// The before-state as recorded: text only when it decoded (decoded is the bytes'
// decoding, when the caller has it), else the exact bytes.
FileSnap SnapOf(const diff::Change& change, std::string bytes, std::optional<std::string> decoded, bool exists,
                int kind, uint32_t mode) {
  FileSnap snap;
  snap.path = change.path;
  // A snapshot with just a path stands for a file that did not exist, so neither content nor mode
  // is set.
  if (!exists) return snap;
  snap.mode = mode;
  if (change.binary || kind == static_cast<int>(Kind::kUndecodable)) {
    snap.bytes = std::move(bytes);
  } else {
    // The caller's decoding is used when there is one, UTF-8 bytes are moved over unchanged, and
    // other encodings are decoded here. The encoding is set in this branch alone, so a snapshot
    // kept as raw bytes has none.
    snap.content = decoded              ? std::move(*decoded)
                   : decodesToItself(kind) ? std::move(bytes)
                                           : fileutil::encoding::Decode(bytes, static_cast<Kind>(kind));
    snap.encoding = kind;
  }
  return snap;
}


// Below this a text is hashed when its receipt is made: waking another thread costs
// more than hashing it there.
constexpr size_t kAheadHashBytes = size_t{1} << 20;

// A text writer leaves its new text as UTF-8 in the common case: the digest of a long
// one is worked out on another thread while the snapshot's record is made durable.
std::shared_ptr<ExpectedAfter> HashExpectedAfter(AheadHasher& hasher, const diff::Change& change, bool exists,
                                                 int kind) {
  // Null means the digest is computed when the receipt is resolved. An existing file in another
  // encoding is passed over because its bytes need not be those of new_text; for a new file the
  // kind does not matter. A text of exactly 1 MiB is already hashed ahead.
  if (change.binary || change.kind == kOperationDelete || (exists && kind != static_cast<int>(Kind::kUTF8)) ||
      change.new_text.size() < kAheadHashBytes)
    return nullptr;
  auto expected = std::make_shared<ExpectedAfter>();
  expected->bytes = std::make_shared<const std::string>(change.new_text);
  expected->sha256 = hasher.Sha256Hex(expected->bytes);
  return expected;
}

// The digest of the bytes a writer left.
std::string AfterDigest(const ExpectedAfter* expected, const std::string& bytes) {
  // A wrong expectation costs one comparison and a hash here, never a wrong digest. When the bytes
  // match, get() waits for the other thread if it has not finished.
  if (expected && *expected->bytes == bytes) return expected->sha256.get();
  return Sha256Hex(bytes);
}

}  // namespace

// Runs before the writer, and ResolveWriteReceipt with the same correlation completes it. The
// checks come first, so a refused change leaves the turn's files and receipts as they were. The
// lock is held from the first check to the pending entry, so no other edit can slip in between
// them.
Error Store::SnapshotChecked(const diff::Change& change) {
  if (change.path.empty()) return {};
  std::lock_guard lock(mu_);
  TRY(mutationBlockedLocked());
  if (!cur_) return SaidError(i18n::text::kErrSnapshotNoCheckpointFmt, change.path);
  if (change.correlation.empty()) return SaidError(i18n::text::kErrSnapshotNoCorrelationFmt, change.path);
  if (pending_.contains(change.correlation)) {
    return SaidError(i18n::text::kErrSnapshotDuplicateCorrelationFmt, change.path, change.correlation);
  }
  // The receipt compares the digest after with this one; the bytes themselves go
  // into the snapshot, not copied (a fresh copy of a file costs more than its hash).
  auto obs = observePath(change.path);
  if (!obs) return SaidError(i18n::text::kErrSnapshotObservationFmt, change.path, obs.error());
  bool exists = obs->fingerprint.exists;
  std::optional<std::string> decoded;
  // A create needs the path to be free, while every other kind needs the file to exist. After
  // that, binary changes are compared byte for byte and text changes by their decoded text.
  if (change.kind == kOperationCreate) {
    if (exists) return SaidError(i18n::text::kErrSnapshotCreateTargetExistsFmt, change.path);
  } else if (!exists) {
    return SaidError(i18n::text::kErrSnapshotTargetMissingFmt, change.path);
  } else if (change.binary) {
    if (obs->bytes != change.old_bytes)
      return SaidError(i18n::text::kErrSnapshotBinaryMismatchFmt, change.path);
  } else {
    // The decoding is kept for SnapOf, so a file in another encoding is decoded once. For UTF-8 it
    // stays empty and the bytes are compared directly.
    if (!decodesToItself(obs->kind)) decoded = fileutil::encoding::Decode(obs->bytes, static_cast<Kind>(obs->kind));
    if ((decoded ? *decoded : obs->bytes) != change.old_text)
      return SaidError(i18n::text::kErrSnapshotMismatchFmt, change.path);
  }

  std::string id = inFlightReceiptID(session_id_, cur_->turn, change.correlation, change.path);
  // New entries go at the end, so cutting back to these sizes undoes them. The receipt count is
  // also the new receipt's index: with three receipts present, it lands at 3.
  size_t files_before = cur_->files.size(), receipts_before = cur_->receipts.size();
  bool added_seen = false;
  // A second edit of the same path in the turn adds a receipt but no snapshot, so the state from
  // before the first edit is the one kept. The bytes are moved out here; after this, read only the
  // fingerprint, kind and mode of obs.
  if (!seen_.contains(change.path)) {
    cur_->files.push_back(SnapOf(change, std::move(obs->bytes), std::move(decoded), exists, obs->kind, obs->mode));
    seen_.insert(change.path);
    added_seen = true;
  }
  WriteReceipt receipt;
  receipt.receipt_id = id;
  receipt.path = change.path;
  receipt.paths = {change.path};
  receipt.turn = cur_->turn;
  receipt.origin = std::string(kOriginAgent);
  // The receipt is persisted as unknown before the writer runs, so an edit that is never resolved
  // still leaves a trace in the turn.
  receipt.outcome = std::string(kOutcomeUnknown);
  receipt.operation = OperationForKind(change.kind);
  receipt.recorded_at = now().UTC();
  cur_->receipts.push_back(std::move(receipt));
  advanceGenerationLocked();
  if (!hasher_) hasher_ = std::make_unique<AheadHasher>();
  std::shared_ptr<ExpectedAfter> expected = HashExpectedAfter(*hasher_, change, exists, obs->kind);
  TurnChange added;  // a snapshot and a receipt, both at the end
  if (Error err = persistLocked(*cur_, &added).second) {
    cur_->files.resize(files_before);
    cur_->receipts.resize(receipts_before);
    // The path is forgotten only if this call added it. Forgetting one that an earlier edit
    // recorded would let the next edit snapshot the file a second time, in its changed state.
    if (added_seen) seen_.erase(change.path);
    return SaidError(i18n::text::kErrSnapshotFmt, change.path, err);
  }
  // Entered last, so a pending edit from this method always has its before-state and receipt
  // persisted already.
  pending_[change.correlation] =
      PendingEdit{cur_->turn, change.path, obs->fingerprint, true, {}, id, static_cast<int64_t>(receipts_before),
                  std::move(expected)};
  return {};
}

// Unlike SnapshotChecked, this takes the before-state from the change without comparing it with
// the file, and it writes no in-flight receipt. It has no result: a failed fingerprint is stored
// in the pending entry and comes out when the receipt is resolved.
void Store::Snapshot(const diff::Change& change) {
  if (change.path.empty()) return;
  std::lock_guard lock(mu_);
  if (mutationBlockedLocked() || !cur_) return;
  advanceGenerationLocked();
  auto fingerprint = fingerprintPath(change.path);
  if (!change.correlation.empty()) {
    // Index -1 says that no receipt was written yet; ResolveWriteReceipt then appends one instead
    // of replacing.
    PendingEdit entry{cur_->turn, change.path, fingerprint.value_or(Fingerprint{}), fingerprint.has_value(),
                      ErrorOf(fingerprint), "", -1, nullptr};
    // The newer entry takes the place of the older but is marked as having no known before-state,
    // so a successful edit under a reused correlation resolves as ambiguous.
    if (pending_.contains(change.correlation)) {
      entry.before_known = false;
      entry.err = SaidError(i18n::text::kErrDuplicateCorrelationFmt, change.correlation);
    }
    pending_[change.correlation] = std::move(entry);
  }
  // This return comes after the pending entry is set, because a repeated edit of a path still
  // needs its own fingerprint.
  if (seen_.contains(change.path)) return;
  FileSnap snap;
  snap.path = change.path;
  // For a create the snapshot keeps just its path, the form of a file that did not exist.
  if (change.kind != kOperationCreate) {
    std::optional<int> kind = detectEncoding(change.path);
    if (change.binary || kind == static_cast<int>(Kind::kUndecodable)) {
      // A binary change uses old_bytes even when they are empty. An undecodable file of a text
      // change uses them if there are any, else old_text.
      snap.bytes = change.binary || !change.old_bytes.empty() ? change.old_bytes : change.old_text;
    } else {
      snap.content = change.old_text;
      snap.encoding = kind;
    }
  }
  cur_->files.push_back(std::move(snap));
  seen_.insert(change.path);
  TurnChange added;  // a snapshot at the end
  if (Error err = persistLocked(*cur_, &added).second) {
    log::Warn("checkpoint: legacy snapshot persist failed", {{"path", change.path}, {"err", err}});
  }
}

// Builds the final receipt, collects at most one problem, and puts the receipt in the place of the
// in-flight one. The first part of the result says whether the receipt was persisted and the
// second what was wrong with it, so a recorded receipt can still come back with a problem.
RecordResult Store::ResolveWriteReceipt(const EditReceipt& edit) {
  std::lock_guard lock(mu_);
  if (Error err = mutationBlockedLocked()) return {false, err};
  if (!cur_) return {false, SaidError(i18n::text::kErrReceiptNoCheckpoint)};
  advanceGenerationLocked();
  const diff::Change& change = edit.change;
  // The pointer leads into pending_, so the entry must not be erased before its last use below.
  auto pending_it = change.correlation.empty() ? pending_.end() : pending_.find(change.correlation);
  const PendingEdit* entry = pending_it == pending_.end() ? nullptr : &pending_it->second;

  WriteReceipt receipt;
  if (!edit.operation.empty()) {
    receipt.operation = edit.operation;
  } else if (edit.tool == "move_file") {
    receipt.operation = std::string(kOperationRename);
  } else if (change.kind == kOperationCreate || change.kind == kOperationDelete) {
    receipt.operation = change.kind;
  } else {
    receipt.operation = std::string(kOperationUpdate);
  }
  receipt.origin = edit.origin.empty() ? std::string(kOriginAgent) : edit.origin;
  receipt.paths = edit.paths;
  if (receipt.paths.empty() && !change.path.empty()) receipt.paths = {change.path};
  // An edit that names no origin, operation, paths or group is a plain single-file edit and counts
  // as complete by itself. Any other needs the caller to say so.
  receipt.complete = edit.complete ||
                     (edit.origin.empty() && edit.operation.empty() && edit.paths.empty() && edit.group_id.empty());
  // The in-flight id comes before a derived one, so that the final receipt keeps the identity
  // already persisted.
  if (!edit.receipt_id.empty()) {
    receipt.receipt_id = edit.receipt_id;
  } else if (entry && !entry->receipt_id.empty()) {
    receipt.receipt_id = entry->receipt_id;
  } else {
    receipt.receipt_id = journalReceiptID(session_id_, cur_->turn, change.correlation, edit.call_id,
                                          edit.tool, change.path);
  }
  receipt.call_id = edit.call_id;
  receipt.tool = edit.tool;
  receipt.path = change.path;
  receipt.group_id = edit.group_id;
  receipt.turn = cur_->turn;
  receipt.succeeded = edit.succeeded;
  receipt.outcome = std::string(kOutcomeUnknown);
  receipt.recorded_at = now().UTC();

  Error problem;
  // The first failed test decides the problem. An entry from another turn or for another path is
  // treated as no snapshot, since its before-state does not belong to this edit.
  if (change.correlation.empty()) {
    problem = SaidError(i18n::text::kErrReceiptNoCorrelationFmt, change.path);
  } else if (!entry || entry->turn != cur_->turn || entry->path != change.path) {
    problem = SaidError(i18n::text::kErrReceiptNoSnapshotFmt, change.path);
  } else if (!entry->before_known) {
    problem = SaidError(i18n::text::kErrReceiptPreFingerprintFmt, change.path, entry->err);
  }
  // A failed edit is recorded as failed whatever the problem, and the file is not read, so the
  // receipt has no after-state.
  if (!edit.succeeded) {
    receipt.outcome = std::string(kOutcomeFailed);
  } else if (!problem) {
    if (edit.tool == "move_file") {
      problem = SaidError(i18n::text::kErrReceiptOnePathFmt, edit.tool);
    } else if (Error err = readPathInto(change.path, /*hash=*/false, after_read_)) {
      problem = SaidError(i18n::text::kErrReceiptPostFingerprintFmt, change.path, err);
    } else {
      // The read skipped hashing so that a digest worked out ahead can be used. It has to be
      // filled in before the comparison, because the before fingerprint carries one. A file now
      // gone needs none: its exists flag already differs from that of a file that was there.
      RootedRead& after = after_read_;
      if (after.fingerprint.exists) after.fingerprint.sha256 = AfterDigest(entry->expected.get(), after.bytes);
      receipt.after = after.fingerprint;
      receipt.changed = !(after.fingerprint == entry->before);
      receipt.outcome = std::string(receipt.changed ? kOutcomeSucceeded : kOutcomeNoOp);
    }
    // A large file's buffer is not kept for the next call.
    if (after_read_.bytes.capacity() > kKeptReadBuffer) after_read_.bytes = std::string();
  }
  if (edit.succeeded && problem) {
    receipt.outcome = std::string(kOutcomeAmbiguous);
    receipt.complete = false;
  }

  auto& receipts = cur_->receipts;
  int64_t at = -1;
  // The remembered index is used only while it is in range and still holds the same id; otherwise
  // the receipts are searched and the first match is taken.
  if (entry && entry->receipt_idx >= 0 && entry->receipt_idx < static_cast<int64_t>(receipts.size()) &&
      receipts[static_cast<size_t>(entry->receipt_idx)].receipt_id == entry->receipt_id) {
    at = entry->receipt_idx;
  } else {
    for (size_t i = 0; i < receipts.size(); i++) {
      if (receipts[i].receipt_id == receipt.receipt_id) {
        at = static_cast<int64_t>(i);
        break;
      }
    }
  }
  TurnChange replaced;
  if (at >= 0) {
    receipts[static_cast<size_t>(at)] = receipt;
    // Tells the persist step which receipt changed in place; the appending branches leave the list
    // empty.
    replaced.replaced_receipts.push_back(static_cast<size_t>(at));
  } else if (entry && entry->receipt_idx == -1) {
    receipts.push_back(receipt);
  } else {
    // There is no in-flight receipt to complete and no entry that expected its absence. The
    // receipt is appended as ambiguous, without an after-state, whatever outcome was set above,
    // even failed.
    receipt.outcome = std::string(kOutcomeAmbiguous);
    receipt.complete = false;
    receipt.after.reset();
    receipt.changed = false;
    receipts.push_back(receipt);
  }
  // On failure the pending entry stays, so the same correlation can be resolved again.
  if (Error err = persistLocked(*cur_, &replaced).second) {
    return {false, Join({problem, SaidError(i18n::text::kErrReceiptPersistFmt, cur_->turn, err)})};
  }
  if (pending_it != pending_.end()) pending_.erase(pending_it);
  return {true, problem};
}

// Recording is idempotent by receipt id: the same receipt sent again succeeds without a second
// entry, and a different one under that id is refused. A new receipt is either persisted without
// error or fully taken back.
DurableResult Store::RecordUserAuthorizedReceipt(WriteReceipt receipt) {
  if (strings::TrimSpace(receipt.receipt_id).empty()) {
    return {false, SaidError(i18n::text::kErrAuthorizedNoID)};
  }
  if (receipt.origin != kOriginUserAuthorized) {
    return {false, SaidError(i18n::text::kErrAuthorizedOriginFmt, receipt.receipt_id, receipt.origin)};
  }
  if (strings::TrimSpace(receipt.tool).empty() || strings::TrimSpace(receipt.path).empty()) {
    return {false, SaidError(i18n::text::kErrAuthorizedNoToolFmt, receipt.receipt_id)};
  }
  std::lock_guard lock(mu_);
  if (Error err = mutationBlockedLocked()) return {false, err};
  // A negative turn means the current one. It is resolved before the search so that the comparison
  // sees the real turn.
  if (receipt.turn < 0) {
    if (!cur_) return {false, SaidError(i18n::text::kErrAuthorizedNoCheckpoint)};
    receipt.turn = cur_->turn;
  }
  // All turns are searched before the current turn is required. A receipt recorded in turn 4 can
  // thus be sent again during turn 6, while a new one for turn 4 is refused below.
  for (const auto* cp : allLocked()) {
    for (const auto& existing : cp->receipts) {
      if (existing.receipt_id != receipt.receipt_id) continue;
      if (!StableReceiptEqual(existing, receipt)) {
        return {false, SaidError(i18n::text::kErrAuthorizedConflictFmt, receipt.receipt_id)};
      }
      // Without a directory there is nothing to make durable. Otherwise a turn not yet durable is
      // persisted again, and the answer follows from that attempt.
      if (dir_.empty() || durabilityForTurnLocked(cp->turn) == kDurabilityDurable) return {true, {}};
      auto [durability, err] = persistLocked(*cp);
      return {durability == kDurabilityDurable, err};
    }
  }
  if (!cur_) return {false, SaidError(i18n::text::kErrAuthorizedNoCheckpoint)};
  if (receipt.turn != cur_->turn) {
    return {false,
            SaidError(i18n::text::kErrAuthorizedTurnFmt, receipt.receipt_id, receipt.turn, cur_->turn)};
  }
  if (receipt.recorded_at.IsZero()) receipt.recorded_at = now().UTC();
  if (receipt.paths.empty()) receipt.paths = {receipt.path};
  // Everything that appending, advancing the generation and persisting may change is saved first.
  // Durability is optional because having no entry is a state of its own, restored by erasing.
  Checkpoint saved = *cur_;
  uint64_t saved_generation = generation_;
  int64_t saved_watermark = high_watermark_;
  auto saved_durability = durability_.find(cur_->turn) == durability_.end()
                              ? std::optional<std::string>()
                              : std::optional<std::string>(durability_[cur_->turn]);
  cur_->receipts.push_back(receipt);
  advanceGenerationLocked();
  TurnChange added;  // a receipt at the end
  auto [durability, err] = persistLocked(*cur_, &added);
  if (err) {
    *cur_ = std::move(saved);
    generation_ = saved_generation;
    high_watermark_ = saved_watermark;
    if (saved_durability) {
      durability_[cur_->turn] = *saved_durability;
    } else {
      durability_.erase(cur_->turn);
    }
    return {false, SaidError(i18n::text::kErrAuthorizedPersistFmt, receipt.receipt_id, err)};
  }
  // With a directory, the persist can succeed without being durable. The result is then false with
  // no error, the receipt stays in the turn, and sending it again retries the persist.
  return {dir_.empty() || durability == kDurabilityDurable, {}};
}

// An id that is not found gives found as false and no error; errors are for a blank id, a blocked
// store or conflicting copies.
LookupResult Store::LookupReceipt(std::string_view receipt_id) const {
  if (strings::TrimSpace(receipt_id).empty())
    return {{}, false, SaidError(i18n::text::kErrLookupReceiptNoID)};
  std::lock_guard lock(mu_);
  if (Error err = recoveryBlockedLocked()) return {{}, false, err};
  LookupResult out;
  for (const auto* cp : allLocked()) {
    // With a directory, a receipt in a turn not yet durable is treated as not found, so a caller
    // never relies on one that a crash could lose.
    if (!dir_.empty() && durabilityForTurnLocked(cp->turn) != kDurabilityDurable) continue;
    for (const auto& receipt : cp->receipts) {
      if (receipt.receipt_id != receipt_id) continue;
      // The search goes on after a match so that a differing copy in another turn is noticed.
      // Among equal copies the last one is returned.
      if (out.found && !StableReceiptEqual(out.receipt, receipt)) {
        return {{}, false, SaidError(i18n::text::kErrLookupReceiptConflictFmt, receipt_id)};
      }
      out.receipt = receipt;
      out.found = true;
    }
  }
  return out;
}

}  // namespace kestrune::checkpoint
