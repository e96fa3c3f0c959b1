// The two-phase conversation truncate: a durable intent names the transcript before
// and after the cut; once the controller has rewritten the transcript, the store
// reads it back and drops the later turns only when the bytes show the cut happened.
#include <openssl/crypto.h>

#include <algorithm>

#include "base/hash.h"
#include "base/log.h"
#include "base/strings.h"
#include "checkpoint/holds.h"
#include "checkpoint/store.h"
#include "fileutil/os_error.h"

namespace kestrune::checkpoint {
namespace {

// The first id.size bytes of data hash to id.sha256 (compared in constant time).
bool transcriptMatchesPrefix(std::string_view data, const TranscriptIdentity& id) {
  // The size check comes first so that a transcript shorter than the identity cannot match. Bytes
  // beyond id.size are ignored, so a caller that needs the whole transcript to match must compare
  // sizes itself.
  if (!validTranscriptIdentity(id) || static_cast<int64_t>(data.size()) < id.size) return false;
  std::string got = Sha256(data.substr(0, static_cast<size_t>(id.size)));
  auto want = HexDecode(id.sha256);
  return want && want->size() == got.size() && CRYPTO_memcmp(got.data(), want->data(), got.size()) == 0;
}

}  // namespace

// The first row that holds decides; a committed transcript never reads as unchanged.
ResolveResult preparedTruncateAuthority(std::string_view transcript, const TruncateIntentRecord& record) {
  bool before = transcriptMatchesPrefix(transcript, record.preparation.before);
  bool after = transcriptMatchesPrefix(transcript, record.preparation.after);
  // Once the cut is recorded, a matching prefix is enough, since the transcript may have grown:
  // with after.size = 200, a transcript of 260 bytes whose first 200 match still counts as
  // committed.
  if (record.decision == kTruncateTranscriptCommitted && after) return {std::string(kTruncateCommitted), {}};
  // Tested before the next row, so a truncate whose before and after are the same identity reads
  // as unchanged while it is only prepared.
  if (record.decision == kTruncatePrepared && before) return {std::string(kTruncateUnchanged), {}};
  // Without the recorded cut the transcript must end exactly at after.size. With before.size = 500
  // and after.size = 200, a transcript of 300 bytes may match the shorter prefix but is neither
  // side, and ends as indeterminate.
  if (record.decision == kTruncatePrepared && after &&
      static_cast<int64_t>(transcript.size()) == record.preparation.after.size) {
    return {std::string(kTruncateCommitted), {}};
  }
  return {std::string(kTruncateIndeterminate), SaidError(i18n::text::kErrTruncateNeitherSide)};
}

// Phase one: writes the intent before the transcript is touched. The returned preparation is the
// key for the later calls, which compare all of it and not just its id.
Result<TruncatePreparation> Store::PrepareTruncate(int64_t from_turn, const TranscriptIdentity& before,
                                                   const TranscriptIdentity& after) {
  std::lock_guard lock(mu_);
  TRY(mutationBlockedLocked());
  if (from_turn < 0) return Fail(SaidError(i18n::text::kErrTruncateNegativeTurnFmt, from_turn));
  if (!validTranscriptIdentity(before) || !validTranscriptIdentity(after)) {
    return Fail(SaidError(i18n::text::kErrTruncateInvalidIdentity));
  }
  auto id = newRestorePlanID(random_);
  if (!id) return Fail(SaidError(i18n::text::kErrTruncatePrepareFmt, id.error()));
  TruncatePreparation prep{*id, from_turn, before, after};
  // A store without a directory has nothing to recover, so no intent is written and the later
  // calls work on memory or do nothing.
  if (dir_.empty()) return prep;
  std::string bytes = encodeTruncateIntentRecord({1, std::string(kTruncatePrepared), prep});
  auto written = ops_.write_file_strict_state(path(truncateIntentName(prep.id)), bytes, 0600);
  // Tested before the error, because a write can be in place and still report a failure. The
  // intent on disk must then be remembered and held like any other.
  if (written.committed) {
    active_truncate_ = prep;
    holdActiveTruncateLocked();
  }
  // Reported as unchanged because nothing has cut the transcript yet. The message carries the
  // committed flag, which tells whether an intent file was left behind.
  if (written.err) {
    return Fail(NewTruncateError(kTruncateUnchanged, SaidError(i18n::text::kErrTruncatePersistIntentFmt,
                                                               written.committed, written.err)));
  }
  return prep;
}

// Call this only after the transcript has been rewritten. From then on preparedTruncateAuthority
// accepts a mere prefix match, and if after is a prefix of before, an uncut transcript would also
// pass as committed.
Error Store::MarkTruncateTranscriptCommitted(const TruncatePreparation& prep) {
  std::lock_guard lock(mu_);
  TRY(truncateMutationBlockedLocked(prep));
  if (!validTruncatePreparation(prep)) return SaidError(i18n::text::kErrTruncateMarkInvalid);
  if (dir_.empty()) return {};
  std::string file = path(truncateIntentName(prep.id));
  auto bytes = ops_.read_file(file);
  if (!bytes) return SaidError(i18n::text::kErrTruncateReadIntentForCommitFmt, bytes.error());
  auto record = TRY(decodeTruncateIntentRecord(*bytes, prep.id));
  // The intent on disk must equal the caller's preparation in every part, so a decision is never
  // recorded on a different truncate.
  if (!(record.preparation == prep)) return SaidError(i18n::text::kErrTruncateIntentChangedBeforeCommit);
  record.decision = std::string(kTruncateTranscriptCommitted);
  auto written = ops_.write_file_strict_state(file, encodeTruncateIntentRecord(record), 0600);
  if (written.committed) holdActiveTruncateLocked();  // the record is a new file
  // The transcript is already cut, but the record may hold either decision, so the outcome is
  // indeterminate rather than unchanged.
  if (written.err) {
    return NewTruncateError(kTruncateIndeterminate, SaidError(i18n::text::kErrTruncatePersistCommittedFmt,
                                                              written.committed, written.err));
  }
  return {};
}

// Drops an intent that will not be carried out. A merely prepared one is removed without reading
// the transcript; one recorded as committed needs proof that the transcript was put back and no
// turn file was moved.
Error Store::AbortPreparedTruncate(const TruncatePreparation& prep) {
  std::lock_guard lock(mu_);
  TRY(truncateMutationBlockedLocked(prep));
  if (!validTruncatePreparation(prep)) return SaidError(i18n::text::kErrTruncateAbortInvalid);
  if (dir_.empty()) return {};
  // Forgets the truncate only if it is the active one. Taking the hold again then releases the old
  // one, as there is no active intent left.
  auto clear = [&] {
    if (active_truncate_ && *active_truncate_ == prep) active_truncate_.reset();
    holdActiveTruncateLocked();
  };
  std::string file = path(truncateIntentName(prep.id));
  auto bytes = ops_.read_file(file);
  if (!bytes) {
    // An intent that is already gone counts as aborted, so repeating a successful abort succeeds.
    if (fileutil::IsNotExist(bytes.error())) {
      clear();
      return {};
    }
    return SaidError(i18n::text::kErrTruncateReadIntentForAbortFmt, bytes.error());
  }
  auto record = TRY(decodeTruncateIntentRecord(*bytes, prep.id));
  if (!(record.preparation == prep)) return SaidError(i18n::text::kErrTruncateIntentChangedBeforeAbort);
  if (record.decision == kTruncateTranscriptCommitted) {
    if (strings::TrimSpace(transcript_path_).empty()) {
      return SaidError(i18n::text::kErrTruncateAbortNeedsTranscript);
    }
    auto transcript = ops_.read_file(transcript_path_);
    if (!transcript) return SaidError(i18n::text::kErrTruncateReadCompensatedFmt, transcript.error());
    // The hash covers only a prefix, so the size is compared too. With before.size = 500, a
    // transcript of 520 bytes is refused even if its first 500 bytes match.
    if (static_cast<int64_t>(transcript->size()) != prep.before.size ||
        !transcriptMatchesPrefix(*transcript, prep.before)) {
      return SaidError(i18n::text::kErrTruncateNotCompensated);
    }
    auto entries = ops_.read_dir(dir_);
    if (!entries) return SaidError(i18n::text::kErrTruncateScanCompensatedFmt, entries.error());
    for (const auto& entry : *entries) {
      auto owned = parseTruncateOwnedName(entry.name);
      // A stage or marker of this id shows that turn files were already being dropped. Removing
      // the intent now would lose the record that explains them.
      if (owned && owned->id == prep.id) {
        return SaidError(i18n::text::kErrTruncateHasStagedEvidence);
      }
    }
  }
  // State is cleared only after the file is gone; on failure the intent stays active and held, and
  // the abort can be tried again.
  auto removed = ops_.remove_durable(file);
  if (removed.err) return SaidError(i18n::text::kErrTruncateRemoveAbortedFmt, removed.err);
  if (!removed.removed) return SaidError(i18n::text::kErrTruncateRemoveAbortedGone);
  clear();
  return {};
}

// Phase two: decides by the transcript's bytes, applies the decision to the turn files and brings
// memory into line. The authority and the error are separate answers: committed with an error
// means the cut stands but its cleanup did not finish.
ResolveResult Store::ResolvePreparedTruncate(const TruncatePreparation& prep) {
  std::lock_guard lock(mu_);
  if (Error err = truncateMutationBlockedLocked(prep)) return {std::string(kTruncateIndeterminate), err};
  if (!validTruncatePreparation(prep)) {
    return {std::string(kTruncateUnchanged), SaidError(i18n::text::kErrTruncatePreparationInvalid)};
  }
  if (dir_.empty()) {
    truncateMemoryLocked(prep.from_turn);
    return {std::string(kTruncateCommitted), {}};
  }
  ResolveResult out = resolvePreparedTruncateLocked(prep);
  // Done even when removing files failed, because the transcript has lost these turns either way.
  if (out.authority == kTruncateCommitted) truncateMemoryLocked(prep.from_turn);
  // After an error the truncate stays active, so its intent is held again below and the call can
  // be repeated.
  if (!out.err && active_truncate_ && *active_truncate_ == prep) active_truncate_.reset();
  holdActiveTruncateLocked();
  return out;
}

// Until a decision is reached this only reads, so every indeterminate result leaves the intent and
// the turn files as they were.
ResolveResult Store::resolvePreparedTruncateLocked(const TruncatePreparation& prep) {
  auto indeterminate = [](Error err) {
    return ResolveResult{std::string(kTruncateIndeterminate), std::move(err)};
  };
  if (strings::TrimSpace(transcript_path_).empty()) {
    return indeterminate(SaidError(i18n::text::kErrTruncateRecoveryNeedsTranscript));
  }
  auto bytes = ops_.read_file(path(truncateIntentName(prep.id)));
  if (!bytes) return indeterminate(SaidError(i18n::text::kErrTruncateReadIntentFmt, bytes.error()));
  auto record = decodeTruncateIntentRecord(*bytes, prep.id);
  if (!record) return indeterminate(record.error());
  if (!(record->preparation == prep)) {
    return indeterminate(SaidError(i18n::text::kErrTruncateIntentChangedAfterPrepare));
  }
  auto transcript = ops_.read_file(transcript_path_);
  if (!transcript)
    return indeterminate(SaidError(i18n::text::kErrTruncateReadTranscriptFmt, transcript.error()));
  ResolveResult decided = preparedTruncateAuthority(*transcript, *record);
  if (decided.err) return decided;
  if (decided.authority == kTruncateCommitted) {
    // Before the turn files go: marks too low are raised again at the next open.
    lowerMarksLocked(prep.from_turn);
    // A failed write is only logged: the transcript is already cut, so the later turns must still
    // go.
    if (Error err = persistJournalMetaLocked()) {
      log::Warn("checkpoint: record marks for truncate failed", {{"dir", dir_}, {"err", err}});
    }
  }
  decided.err = applyPreparedTruncateDecisionLocked(decided.authority, prep);
  return decided;
}

// Succeeds only for a committed truncate. An unchanged one, although resolved without error, comes
// back as an error that carries its authority.
Error Store::TruncatePrepared(const TruncatePreparation& prep) {
  ResolveResult out = ResolvePreparedTruncate(prep);
  if (!out.err && out.authority == kTruncateCommitted) return {};
  Error err = out.err ? out.err : SaidError(i18n::text::kErrTruncateResolvedAsFmt, out.authority);
  return NewTruncateError(out.authority, err);
}

// Both callers pass only committed or unchanged, since an indeterminate answer carries an error
// that stops them first. Errors are collected, so one stubborn file does not keep the others from
// being handled.
Error Store::applyPreparedTruncateDecisionLocked(std::string_view authority,
                                                 const TruncatePreparation& prep) {
  auto entries = ops_.read_dir(dir_);
  if (!entries) return SaidError(i18n::text::kErrTruncateScanIntentFmt, entries.error());
  // Gathered in a pass of its own, so the choice between deleting a stage and moving it back does
  // not depend on the listing order.
  std::set<std::string> canonical;
  for (const auto& entry : *entries) {
    if (canonicalCheckpointTurn(entry.name)) canonical.insert(entry.name);
  }
  bool committed = authority == kTruncateCommitted;
  std::vector<Error> errs;
  for (const auto& entry : *entries) {
    if (entry.is_dir) continue;
    const std::string& name = entry.name;
    auto turn = canonicalCheckpointTurn(name);
    // With from_turn = 3, the files of turns 3 and 4 are removed and those of 1 and 2 stay.
    if (committed && turn && *turn >= prep.from_turn) {
      auto removed = ops_.remove_durable(path(name));
      if (removed.err) {
        errs.push_back(SaidError(i18n::text::kErrTruncateRemoveCommittedFmt, name, removed.err));
      } else if (!removed.removed) {
        errs.push_back(SaidError(i18n::text::kErrTruncateRemoveCommittedGoneFmt, name));
      }
      continue;
    }
    auto owned = parseTruncateOwnedName(name);
    if (!owned || owned->id != prep.id || owned->marker) continue;
    // When unchanged, a stage whose turn file still exists is a duplicate and is deleted; only a
    // stage without one is moved back, so the rename never replaces a listed turn file.
    if (committed || canonical.contains(owned->turn_file)) {
      auto removed = ops_.remove_durable(path(name));
      if (removed.err) {
        errs.push_back(SaidError(i18n::text::kErrTruncateRemoveStageFmt, name, removed.err));
      } else if (!removed.removed) {
        errs.push_back(SaidError(i18n::text::kErrTruncateRemoveStageGoneFmt, name));
      }
    } else if (auto moved = ops_.rename_durable(path(name), path(owned->turn_file)); moved.err) {
      errs.push_back(SaidError(i18n::text::kErrTruncateRestoreStageFmt, name, moved.err));
    }
  }
  // Any failure leaves the marker and the intent in place, so a later run can repeat the decision
  // on what remains.
  if (!errs.empty()) return Join(errs);
  if (auto removed = ops_.remove_durable(path(truncateMarkerName(prep.id))); removed.err) {
    return SaidError(i18n::text::kErrTruncateRemoveMarkerFmt, removed.err);
  }
  // The intent goes last because recovery starts from it; removed earlier, a crash would leave the
  // rest without a decision. A missing marker is accepted above, but this file was read before, so
  // its absence is an error.
  auto removed = ops_.remove_durable(path(truncateIntentName(prep.id)));
  if (removed.err) return SaidError(i18n::text::kErrTruncateRemoveIntentFmt, removed.err);
  if (!removed.removed) return SaidError(i18n::text::kErrTruncateRemoveIntentGone);
  return {};
}

// While a truncate is pending its intent is held, so that a store opened on the same
// session by another runtime does not decide it under this one.
void Store::holdActiveTruncateLocked() {
  (void)truncate_hold_.Close();
  // The old hold has just been closed, so without an active truncate the call only releases it.
  if (!active_truncate_ || dir_.empty()) return;
  auto hold = holdJournalFile(path(truncateIntentName(active_truncate_->id)));
  if (hold) {
    truncate_hold_ = std::move(*hold);
  } else {
    log::Warn("checkpoint: hold truncate intent failed", {{"dir", dir_}, {"err", hold.error()}});
  }
}

// Caps both marks at the last turn that remains: from_turn = 3 turns a mark of 7 into 2 and leaves
// a mark of 1 alone. Marks are never raised, so repeating the call is harmless.
void Store::lowerMarksLocked(int64_t from_turn) {
  high_watermark_ = std::min(high_watermark_, from_turn - 1);
  history_gap_through_ = std::min(history_gap_through_, from_turn - 1);
}

void Store::truncateMemoryLocked(int64_t from_turn) {
  bool dropped = false;
  std::vector<Checkpoint> kept;
  for (auto& cp : done_) {
    if (cp.turn < from_turn) {
      kept.push_back(std::move(cp));
    } else {
      durability_.erase(cp.turn);
      dropped = true;
    }
  }
  done_ = std::move(kept);
  // The open turn goes as a whole, together with what was gathered for it in seen_ and pending_.
  if (cur_ && cur_->turn >= from_turn) {
    durability_.erase(cur_->turn);
    cur_.reset();
    seen_.clear();
    pending_.clear();
    dropped = true;
  }
  // Advances only if a turn was dropped, so a repeated truncate leaves the generation as it is.
  if (dropped) advanceGenerationLocked();
}

}  // namespace kestrune::checkpoint
