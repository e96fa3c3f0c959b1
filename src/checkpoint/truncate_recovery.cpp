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

Error Store::recoverTruncateStagesLocked() {
  if (dir_.empty()) return {};
  auto entries = ops_.read_dir(dir_);
  if (!entries) return fileutil::IsNotExist(entries.error()) ? Error() : entries.error();
  TRY(recoverPreparedTruncatesLocked(*entries));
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
    committed.erase(id);
    log::Warn("checkpoint: truncate left to its live owner", {{"dir", dir_}, {"transaction", id}});
  }
  if (owned_seen) {
    if (Error err = ops_.sync_dir(dir_)) return Errorf("sync checkpoint truncate recovery state: %w", err);
  }
  std::vector<Error> errs;
  for (const auto& entry : *entries) {
    auto owned = parseTruncateOwnedName(entry.name);
    if (!owned || owned->marker || live.contains(owned->id)) continue;
    bool is_committed = committed.contains(owned->id);
    if (is_committed || canonical.contains(owned->turn_file)) {
      auto removed = ops_.remove_durable(path(entry.name));
      if (removed.err || !removed.removed) {
        Error cause = removed.err ? removed.err : Error::New("file disappeared");
        if (is_committed) {
          not_cleaned.insert(owned->id);
          log::Warn("checkpoint: committed truncate stage cleanup failed",
                    {{"file", entry.name}, {"err", cause}});
        } else {
          errs.push_back(Errorf("remove duplicate truncate stage %s: %w", entry.name, cause));
        }
      }
    } else if (auto moved = ops_.rename_durable(path(entry.name), path(owned->turn_file)); moved.err) {
      errs.push_back(Errorf("recover truncate stage %s: %w", entry.name, moved.err));
    }
  }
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

Error Store::recoverPreparedTruncatesLocked(const std::vector<DirEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& entry : entries) {
    auto id = parseTruncateIntentName(entry.name);
    if (!id) continue;
    if (journalFileHeld(path(entry.name))) {
      log::Warn("checkpoint: truncate left to its live owner", {{"dir", dir_}, {"transaction", *id}});
      continue;
    }
    ids.push_back(*id);
  }
  if (ids.empty()) return {};
  if (ids.size() > 1)
    return Errorf("ambiguous checkpoint truncate recovery: found %d intents, want exactly 1", ids.size());
  const std::string& id = ids[0];
  if (strings::TrimSpace(transcript_path_).empty())
    return Error::New("checkpoint truncate intents require transcript authority");
  auto transcript = ops_.read_file(transcript_path_);
  if (!transcript) return Errorf("read transcript authority: %w", transcript.error());
  auto bytes = ops_.read_file(path(truncateIntentName(id)));
  if (!bytes) return Errorf("read truncate intent %s: %w", id, bytes.error());
  auto record = decodeTruncateIntentRecord(*bytes, id);
  if (!record) return Errorf("validate truncate intent %s: %w", id, record.error());
  ResolveResult decided = preparedTruncateAuthority(*transcript, *record);
  if (decided.err) return Errorf("validate transcript for truncate intent %s: %w", id, decided.err);
  if (Error err = applyPreparedTruncateDecisionLocked(decided.authority, record->preparation)) {
    return Errorf("resolve truncate intent %s: %w", id, err);
  }
  if (decided.authority == kTruncateCommitted) truncated_at_open_ = record->preparation.from_turn;
  return {};
}

Error Store::rollbackTruncateStagesLocked(const std::vector<TruncateStage>& stages) {
  std::vector<Error> errs;
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
    if (auto moved = ops_.rename_durable(it->staged, it->canonical); moved.err) {
      errs.push_back(Errorf("restore staged checkpoint %s: %w", filepath::Base(it->canonical), moved.err));
    }
  }
  return Join(errs);
}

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
  if (Error err = recoverTruncateStagesLocked())
    return Errorf("recover checkpoint truncate before retry: %w", err);
  auto entries = ops_.read_dir(dir_);
  if (!entries) {
    if (fileutil::IsNotExist(entries.error())) {
      truncateMemoryLocked(from_turn);
      return {};
    }
    log::Warn("checkpoint: truncate scan failed", {{"fromTurn", from_turn}, {"err", entries.error()}});
    return Errorf("scan checkpoint directory before truncate: %w", entries.error());
  }
  auto id = newRestorePlanID(random_);
  if (!id) return Errorf("create checkpoint truncate transaction: %w", id.error());
  std::vector<TruncateStage> stages;
  std::vector<fileutil::File> holds;  // released on every way out
  TRY(stageTruncateLocked(*entries, from_turn, *id, &stages, &holds));
  if (!stages.empty()) TRY(commitTruncateStagesLocked(from_turn, *id, stages));
  bool all_gone = true;
  for (const auto& stage : stages) {
    auto removed = ops_.remove_durable(stage.staged);
    if (removed.err || !removed.removed) {
      all_gone = false;
      log::Warn("checkpoint: truncate staged cleanup failed",
                {{"file", filepath::Base(stage.staged)},
                 {"err", removed.err ? removed.err : Error::New("file disappeared")}});
    }
  }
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
    TruncateStage stage{path(entry.name), path(truncateStageName(id, entry.name))};
    // Only a live holder stops the truncate; a file that cannot be held otherwise
    // (a link) is staged as it always was.
    auto hold = holdJournalFile(stage.canonical);
    if (hold) {
      holds->push_back(std::move(*hold));
    } else if (hold.error().Is(kErrJournalFileHeld)) {
      return Join({Errorf("stage checkpoint %s for truncate: %w", entry.name, hold.error()),
                   rollbackTruncateStagesLocked(*stages)});
    }
    auto moved = ops_.rename_durable(stage.canonical, stage.staged);
    if (moved.committed) stages->push_back(stage);
    if (moved.err) {
      return Join({Errorf("stage checkpoint %s for truncate: %w", entry.name, moved.err),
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
    if (!err) {
      high_watermark_ = old_high;
      history_gap_through_ = old_gap;
      (void)persistJournalMetaLocked();
    }
    return err;
  };
  lowerMarksLocked(from_turn);
  if (Error err = persistJournalMetaLocked()) {
    return Join({Errorf("record checkpoint marks for truncate: %w", err), roll_back()});
  }
  std::string marker = path(truncateMarkerName(id));
  auto written = ops_.write_file_strict_state(marker, "committed\n", 0600);
  if (!written.err) return {};
  Error commit = Errorf("commit checkpoint truncate transaction: %w", written.err);
  if (!written.committed) return Join({commit, roll_back()});
  if (!ops_.sync_dir(dir_)) return {};
  auto removed = ops_.remove_durable(marker);
  if (removed.err || !removed.removed) {
    truncateMemoryLocked(from_turn);
    return NewTruncateError(
        kTruncateIndeterminate,
        Join({commit,
              Join({removed.err, Error::New("non-durable truncate marker could not be durably removed")})}));
  }
  if (Error rollback = roll_back()) {
    truncateMemoryLocked(from_turn);
    return NewTruncateError(kTruncateIndeterminate, Join({commit, rollback}));
  }
  return NewTruncateError(kTruncateUnchanged, commit);
}

}  // namespace kestrune::checkpoint
