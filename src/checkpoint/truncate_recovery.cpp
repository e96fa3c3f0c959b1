// What a truncate cut short leaves behind, resolved at every open: a pending intent
// is decided against the transcript, and turn files a staged truncate moved aside
// are deleted (its marker was written) or moved back (it was not). Also the staged
// truncate itself, which needs no transcript.
#include "base/filepath.h"
#include "base/log.h"
#include "base/strings.h"
#include "checkpoint/holds.h"
#include "checkpoint/store.h"
#include "fileutil/os_error.h"

namespace kestrune::checkpoint {

// Settles pending intents first, then staged turn files, sorted by the id in their names. Failures
// that leave an uncommitted truncate unsettled are returned; failed cleanup of a committed one is
// only logged.
Error Store::recoverTruncateStagesLocked() {
  if (dir_.empty()) return {};
  auto entries = ops_.read_dir(dir_);
  if (!entries) return fileutil::IsNotExist(entries.error()) ? Error() : entries.error();
  TRY(recoverPreparedTruncatesLocked(*entries));
  // Listed again because settling an intent deletes and renames files, which makes the first
  // listing stale.
  entries = ops_.read_dir(dir_);
  if (!entries) return fileutil::IsNotExist(entries.error()) ? Error() : entries.error();

  std::set<std::string> committed, canonical, not_cleaned, live;
  bool owned_seen = false;
  for (const auto& entry : *entries) {
    if (canonicalCheckpointTurn(entry.name)) canonical.insert(entry.name);
    if (auto owned = parseTruncateOwnedName(entry.name)) {
      owned_seen = true;
      if (owned->marker) committed.insert(owned->id);
      // Another store is running this truncate: its files are its own to finish.
      if (!owned->marker && journalFileHeld(path(entry.name))) live.insert(owned->id);
    }
  }
  for (const auto& id : live) {
    // Taking the id out of committed also protects its marker from the cleanup at the end. Its
    // owner still needs that marker if it crashes before all its stages are deleted.
    committed.erase(id);
    log::Warn("checkpoint: truncate left to its live owner", {{"dir", dir_}, {"transaction", id}});
  }
  if (owned_seen) {
    // Makes the names just read durable before acting on them. If stages were deleted on the
    // strength of a marker that a crash then lost, the next open would move the remaining ones
    // back and revive part of the truncate.
    if (Error err = ops_.sync_dir(dir_)) return SaidError(i18n::text::kErrTruncateSyncRecoveryFmt, err);
  }
  std::vector<Error> errs;
  for (const auto& entry : *entries) {
    auto owned = parseTruncateOwnedName(entry.name);
    if (!owned || owned->marker || live.contains(owned->id)) continue;
    bool is_committed = committed.contains(owned->id);
    // Committed stages are deleted. An uncommitted one is deleted only if its turn file exists as
    // well; otherwise it is the only copy and is moved back.
    if (is_committed || canonical.contains(owned->turn_file)) {
      auto removed = ops_.remove_durable(path(entry.name));
      if (removed.err || !removed.removed) {
        Error cause = removed.err ? removed.err : SaidError(i18n::text::kErrFileDisappeared);
        if (is_committed) {
          // Remembers that a stage is left, which keeps the marker. Without it the next open would
          // take that stage for an uncommitted one and bring the turn back.
          not_cleaned.insert(owned->id);
          log::Warn("checkpoint: committed truncate stage cleanup failed",
                    {{"file", entry.name}, {"err", cause}});
        } else {
          errs.push_back(SaidError(i18n::text::kErrTruncateRemoveDuplicateStageFmt, entry.name, cause));
        }
      }
    } else if (auto moved = ops_.rename_durable(path(entry.name), path(owned->turn_file)); moved.err) {
      errs.push_back(SaidError(i18n::text::kErrTruncateRecoverStageFmt, entry.name, moved.err));
    }
  }
  // Markers go after the stages they explain. A crash in between leaves a marker without stages,
  // which the next open simply removes.
  for (const auto& id : committed) {
    if (not_cleaned.contains(id)) continue;
    std::string marker = truncateMarkerName(id);
    auto removed = ops_.remove_durable(path(marker));
    if (removed.err || !removed.removed) {
      log::Warn("checkpoint: committed truncate marker cleanup failed",
                {{"file", marker}, {"err", removed.err ? removed.err : Error::New("file disappeared")}});
    }
  }
  return Join(errs);
}

// Settles at most one intent against the transcript. A failure is returned before the intent is
// removed, so the next open meets the same intent again.
Error Store::recoverPreparedTruncatesLocked(const std::vector<DirEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& entry : entries) {
    auto id = parseTruncateIntentName(entry.name);
    if (!id) continue;
    // A held intent belongs to a running store. It is skipped before the count below, so it does
    // not make another intent ambiguous.
    if (journalFileHeld(path(entry.name))) {
      log::Warn("checkpoint: truncate left to its live owner", {{"dir", dir_}, {"transaction", *id}});
      continue;
    }
    ids.push_back(*id);
  }
  if (ids.empty()) return {};
  // There is one transcript and nothing here that puts several intents in order, so none of them
  // is applied.
  if (ids.size() > 1) return SaidError(i18n::text::kErrTruncateAmbiguousFmt, ids.size());
  const std::string& id = ids[0];
  if (strings::TrimSpace(transcript_path_).empty())
    return SaidError(i18n::text::kErrTruncateIntentsNeedTranscript);
  auto transcript = ops_.read_file(transcript_path_);
  if (!transcript) return SaidError(i18n::text::kErrTruncateReadTranscriptFmt, transcript.error());
  auto bytes = ops_.read_file(path(truncateIntentName(id)));
  if (!bytes) return SaidError(i18n::text::kErrTruncateReadIntentIDFmt, id, bytes.error());
  auto record = decodeTruncateIntentRecord(*bytes, id);
  if (!record) return SaidError(i18n::text::kErrTruncateValidateIntentFmt, id, record.error());
  ResolveResult decided = preparedTruncateAuthority(*transcript, *record);
  if (decided.err) return SaidError(i18n::text::kErrTruncateValidateTranscriptFmt, id, decided.err);
  if (Error err = applyPreparedTruncateDecisionLocked(decided.authority, record->preparation)) {
    return SaidError(i18n::text::kErrTruncateResolveIntentFmt, id, err);
  }
  // Memory is not cut here; the first dropped turn is only noted, and only when the truncate was
  // committed.
  if (decided.authority == kTruncateCommitted) truncated_at_open_ = record->preparation.from_turn;
  return {};
}

Error Store::rollbackTruncateStagesLocked(const std::vector<TruncateStage>& stages) {
  std::vector<Error> errs;
  // Undoes the moves in reverse order and carries on after a failure, so as many turn files as
  // possible return to their names.
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
    if (auto moved = ops_.rename_durable(it->staged, it->canonical); moved.err) {
      errs.push_back(
          SaidError(i18n::text::kErrTruncateRestoreStagedFmt, filepath::Base(it->canonical), moved.err));
    }
  }
  return Join(errs);
}

// The staged truncate, with no transcript to check. The lease is taken before mu_, and
// truncateFromLeaseHeld expects the caller to have both.
Error Store::TruncateFrom(int64_t from_turn) {
  auto release = mutation::Acquire(lease_.get(), Context::Background(), "checkpoint-truncate");
  if (!release) return release.error();
  std::lock_guard lock(mu_);
  return truncateFromLeaseHeld(from_turn);
}

Error Store::truncateFromLeaseHeld(int64_t from_turn) {
  TRY(mutationBlockedLocked());
  if (dir_.empty()) {
    truncateMemoryLocked(from_turn);
    return {};
  }
  // An earlier truncate cut short is settled first, so its stages cannot mix with the new ones and
  // the listing below shows the turn files that really remain.
  if (Error err = recoverTruncateStagesLocked())
    return SaidError(i18n::text::kErrTruncateRecoverBeforeRetryFmt, err);
  auto entries = ops_.read_dir(dir_);
  if (!entries) {
    // Without a directory there are no turn files, so dropping the turns from memory is the whole
    // truncate.
    if (fileutil::IsNotExist(entries.error())) {
      truncateMemoryLocked(from_turn);
      return {};
    }
    log::Warn("checkpoint: truncate scan failed", {{"fromTurn", from_turn}, {"err", entries.error()}});
    return SaidError(i18n::text::kErrTruncateScanDirFmt, entries.error());
  }
  auto id = newRestorePlanID(random_);
  if (!id) return SaidError(i18n::text::kErrTruncateCreateIDFmt, id.error());
  std::vector<TruncateStage> stages;
  std::vector<fileutil::File> holds;  // released on every way out
  TRY(stageTruncateLocked(*entries, from_turn, *id, &stages, &holds));
  // With no turn file to drop there is nothing to commit, so neither the marks nor a marker are
  // written.
  if (!stages.empty()) TRY(commitTruncateStagesLocked(from_turn, *id, stages));
  bool all_gone = true;
  // The marker now stands, so the truncate is decided and a failed deletion is only logged. The
  // next recovery finishes the work.
  for (const auto& stage : stages) {
    auto removed = ops_.remove_durable(stage.staged);
    if (removed.err || !removed.removed) {
      all_gone = false;
      log::Warn("checkpoint: truncate staged cleanup failed",
                {{"file", filepath::Base(stage.staged)},
                 {"err", removed.err ? removed.err : Error::New("file disappeared")}});
    }
  }
  // While a stage is left the marker must stay, because it tells recovery to delete that stage and
  // not restore it.
  if (!stages.empty() && all_gone) {
    std::string marker = truncateMarkerName(*id);
    if (auto removed = ops_.remove_durable(path(marker)); removed.err) {
      log::Warn("checkpoint: truncate marker cleanup failed", {{"file", marker}, {"err", removed.err}});
    }
  }
  truncateMemoryLocked(from_turn);
  return {};
}

// Moves the turn files from from_turn on aside, each held first so that a store
// opened meanwhile by another runtime leaves them to this one.
Error Store::stageTruncateLocked(const std::vector<DirEntry>& entries, int64_t from_turn,
                                 const std::string& id, std::vector<TruncateStage>* stages,
                                 std::vector<fileutil::File>* holds) {
  for (const auto& entry : entries) {
    auto turn = canonicalCheckpointTurn(entry.name);
    if (entry.is_dir || !turn || *turn < from_turn) continue;
    // The staged name carries the truncate's id and the original name, so recovery can tell whose
    // file it is and where it belongs.
    TruncateStage stage{path(entry.name), path(truncateStageName(id, entry.name))};
    // Only a live holder stops the truncate; a file that cannot be held otherwise
    // (a link) is staged as it always was.
    auto hold = holdJournalFile(stage.canonical);
    if (hold) {
      holds->push_back(std::move(*hold));
    } else if (hold.error().Is(kErrJournalFileHeld)) {
      // Turn files already moved are put back before giving up, so a live holder of one turn does
      // not leave half a truncate.
      return Join({SaidError(i18n::text::kErrTruncateStageFmt, entry.name, hold.error()),
                   rollbackTruncateStagesLocked(*stages)});
    }
    auto moved = ops_.rename_durable(stage.canonical, stage.staged);
    // Recorded before the error is looked at: a rename can take effect and still fail, and the
    // rollback must then undo this move too.
    if (moved.committed) stages->push_back(stage);
    if (moved.err) {
      return Join({SaidError(i18n::text::kErrTruncateStageFmt, entry.name, moved.err),
                   rollbackTruncateStagesLocked(*stages)});
    }
  }
  return {};
}

// Records the marks of the turns that will remain, then the commit marker. The marks
// go first: marks that are too low are raised again by the turn files found at the
// next open, marks that are too high would describe lost turns.
Error Store::commitTruncateStagesLocked(int64_t from_turn, const std::string& id,
                                        const std::vector<TruncateStage>& stages) {
  const int64_t old_high = high_watermark_, old_gap = history_gap_through_;
  // Puts the turn files back; the old marks too, once they describe the files again.
  auto roll_back = [&]() {
    Error err = rollbackTruncateStagesLocked(stages);
    // If a file could not be put back, the lowered marks stay, since the old ones would count
    // turns that are not there under their names.
    if (!err) {
      high_watermark_ = old_high;
      history_gap_through_ = old_gap;
      (void)persistJournalMetaLocked();
    }
    return err;
  };
  lowerMarksLocked(from_turn);
  if (Error err = persistJournalMetaLocked()) {
    return Join({SaidError(i18n::text::kErrTruncateRecordMarksFmt, err), roll_back()});
  }
  std::string marker = path(truncateMarkerName(id));
  // Writing the marker is the point of decision: before it, recovery moves the stages back; after
  // it, recovery deletes them. Recovery goes by the file's name and does not read its text.
  auto written = ops_.write_file_strict_state(marker, "committed\n", 0600);
  if (!written.err) return {};
  Error commit = SaidError(i18n::text::kErrTruncateCommitFmt, written.err);
  if (!written.committed) return Join({commit, roll_back()});
  // The marker is in place but its write reported an error. If the directory can be synced now,
  // the truncate counts as committed after all.
  if (!ops_.sync_dir(dir_)) return {};
  // The marker must go before the turn files return. With it still there, a crash halfway through
  // the rollback would make recovery delete the stages not yet moved back.
  auto removed = ops_.remove_durable(marker);
  // The marker may still be there, so the files are left for recovery to decide. Memory drops the
  // turns because their files no longer have their usual names.
  if (removed.err || !removed.removed) {
    truncateMemoryLocked(from_turn);
    return NewTruncateError(
        kTruncateIndeterminate,
        Join({commit, Join({removed.err, SaidError(i18n::text::kErrTruncateMarkerNotRemoved)})}));
  }
  if (Error rollback = roll_back()) {
    truncateMemoryLocked(from_turn);
    return NewTruncateError(kTruncateIndeterminate, Join({commit, rollback}));
  }
  // Marker gone and every turn file back: the truncate had no effect, and the caller may keep
  // using the turns.
  return NewTruncateError(kTruncateUnchanged, commit);
}

}  // namespace kestrune::checkpoint
