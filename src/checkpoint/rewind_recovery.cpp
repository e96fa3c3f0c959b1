// The durable intent of a code rewind: before any workspace file changes, the
// journal holds for every path its state before and after and an exact copy of it;
// an intent still "prepared" at the next open puts every path back from the copies,
// a "committed" one is only cleaned up. So a rewind is all or nothing across a crash.
#include <fcntl.h>
#include <sys/stat.h>

#include "base/filepath.h"
#include "base/log.h"
#include "checkpoint/store.h"
#include "checkpoint/workspace_root.h"
#include "fileutil/os_error.h"

namespace kestrune::checkpoint {
// Replaces the intent file and reports two things: the returned error, and through committed
// whether the new contents took the file's place. Both can be set at once, when the replacement
// happened but its durability is in doubt. Callers need that difference, because copies named by
// an intent that may be on disk must not be removed.
Error Store::writeIntentDurably(const std::string& file, std::string_view data, bool* committed) {
  auto written = ops_.write_file_strict_state(file, data, 0600);
  *committed = written.committed;
  // An error after the replacement gets one more chance: if a flush of the journal directory now
  // succeeds, the error is dropped. An error before the replacement is returned as it is.
  if (written.committed && written.err && !ops_.sync_dir(dir_)) written.err = Error();
  return written.err;
}

// The permission bits to put back with a copy. Zero is kept for a path that does not exist. The
// mode is read without following a symbolic link, so a link at the path is refused as not regular.
Result<uint32_t> Store::recoveryFileMode(std::string_view path, bool exists) const {
  if (!exists) return 0u;
  auto at = TRY(openRootedPath(root_, path));
  auto parent = TRY(at.root.OpenParent(at.rel));
  struct stat st {};
  if (fstatat(parent.dir.fd(), parent.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(fileutil::PathError("lstat", at.rel, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(SaidError(i18n::text::kErrRewindRecoveryRegularOnlyFmt, path));
  uint32_t bits = static_cast<uint32_t>(st.st_mode & 0777);
  // A file whose bits are 0000 is recorded as 0600, since decoding refuses mode 0 for an existing
  // file and the intent could then not be rolled back. Bits outside 0777 are dropped: 04755 is
  // recorded as 0755.
  return bits == 0 ? 0600u : bits;
}

// Builds the record that commitWorkspaceRestoreRecoveryLocked later takes. An empty optional is
// success with nothing journalled, for a store without a directory or a plan without items. Copies
// are synced first and the intent is written last, so a failure before the intent leaves nothing
// to roll back.
Result<std::optional<WorkspaceRestoreRecord>> Store::prepareWorkspaceRestoreRecoveryLocked(
    const RestorePlan& plan) {
  if (dir_.empty() || plan.items.empty()) return std::optional<WorkspaceRestoreRecord>();
  // Decoding refuses a record with an empty root identity, so an intent written without one could
  // never be recovered.
  if (root_identity_.empty()) {
    return Fail(SaidError(i18n::text::kErrRewindRecoveryNoIdentity));
  }
  auto id = newRestorePlanID(random_);
  if (!id) return Fail(SaidError(i18n::text::kErrRewindRecoveryIDFmt, id.error()));
  WorkspaceRestoreRecord record{1, *id, std::string(kRewindPrepared), root_identity_, plan.id, {}};
  std::vector<std::string> blobs;
  bool intent_committed = false;
  auto fail = [&](Error err) -> Result<std::optional<WorkspaceRestoreRecord>> {
    // Once the intent has taken its place, the next open may need the copies for a roll-back, so
    // they are removed only while it has not.
    if (!intent_committed) {
      for (const auto& blob : blobs) ops_.remove_durable(blob);
    }
    return Fail(std::move(err));
  };
  // The copies are staged a batch at a time, then synced, so that their syncs
  // overlap; a copy is named in blobs (and removed on failure) once it is kept.
  struct StagedCopy {
    std::string path;  // the workspace path it copies
    std::string blob;
    StagedWrite write;
  };
  std::vector<StagedCopy> staged;
  auto sync_staged = [&]() -> Error {
    Error err;
    for (StagedCopy& copy : staged) {
      if ((err = copy.write.sync())) {
        err = SaidError(i18n::text::kErrRewindRecoveryBytesFmt, copy.path, err);
        break;
      }
    }
    // Committing starts only after the whole batch has synced, so one failed sync keeps none of
    // that batch. A copy that was kept but also reported an error is still put in blobs, so that
    // fail can remove it.
    for (StagedCopy& copy : staged) {
      if (err) break;
      auto kept = copy.write.commit();
      if (kept.committed) blobs.push_back(copy.blob);
      if (kept.err) err = SaidError(i18n::text::kErrRewindRecoveryBytesFmt, copy.path, kept.err);
    }
    staged.clear();  // the copies not kept are removed
    return err;
  };
  for (size_t n = 0; n < plan.items.size(); n++) {
    const RestoreItem& item = plan.items[n];
    auto at = openRootedPath(root_, item.path);
    auto read = at ? readRooted(*at) : Result<RootedRead>(Fail(at.error()));
    if (!read) return fail(SaidError(i18n::text::kErrRewindRecoveryPrepareForFmt, item.path, read.error()));
    // The plan was made earlier. If the path no longer matches what the plan observed, the rewind
    // would overwrite a newer change, so it is refused. The bytes copied below come from this same
    // read.
    if (!(read->fingerprint == item.observed)) {
      return fail(
          SaidRefusal(kErrRestorePlanStale, i18n::text::kErrRestoreChangedBeforeRecoveryFmt, item.path));
    }
    auto mode = recoveryFileMode(item.path, read->fingerprint.exists);
    if (!mode) return fail(SaidError(i18n::text::kErrRewindRecoveryModeForFmt, item.path, mode.error()));
    WorkspaceRestoreItem entry{item.path, read->fingerprint, absentFingerprint(), *mode, 0};
    // The plan item's before is the state the rewind goes to, while the entry's before is the
    // state found now. When the target is absence, applied keeps the absent fingerprint and mode 0
    // set above.
    if (!item.before.Absent()) {
      auto target = restoreTargetBytes(item);
      if (!target)
        return fail(SaidError(i18n::text::kErrRewindRecoveryPrepareForFmt, item.path, target.error()));
      entry.applied = fingerprintBytes(*target);
      entry.applied_mode = restoreModeFor(item, *mode);
    }
    record.items.push_back(entry);
    // A path that does not exist has no copy, but n still counts it. With items present, absent,
    // present, the copies are numbered 0 and 2, and recovery finds them by the same index.
    if (read->fingerprint.exists) {
      // The copies' names are made durable by the intent's own flush of this
      // directory below; an intent only names copies that are already synced.
      std::string blob = path(workspaceRestoreBlobName(record.id, n));
      auto copy = ops_.stage_copy(blob, read->bytes, 0600);
      if (!copy) {
        staged.clear();
        return fail(SaidError(i18n::text::kErrRewindRecoveryBytesFmt, item.path, copy.error()));
      }
      staged.push_back({item.path, std::move(blob), std::move(*copy)});
      // Full batches are flushed here and the rest after the loop. If the batch were 3, seven
      // copies would go as 3, 3 and 1.
      if (staged.size() == kStagedWriteBatch) {
        if (Error err = sync_staged()) return fail(err);
      }
    }
  }
  // This must come before the intent is written, or the intent could name copies that are not yet
  // kept.
  if (Error err = sync_staged()) return fail(err);
  auto bytes = Marshal(Json(record));
  if (!bytes) return fail(SaidError(i18n::text::kErrRewindRecoveryEncodeFmt, bytes.error()));
  Error err = writeIntentDurably(path(workspaceRestoreIntentName(record.id)), *bytes, &intent_committed);
  if (!err) return std::optional<WorkspaceRestoreRecord>(std::move(record));
  if (!intent_committed) return fail(SaidError(i18n::text::kErrRewindRecoveryIntentFmt, err));
  // The intent is in place but may not survive a crash. The doubt is kept in recovery_err_, and
  // fail leaves the copies alone because intent_committed is set.
  recovery_err_ = SaidError(i18n::text::kErrRewindRecoveryIntentUnsureFmt, err);
  return fail(SaidError(i18n::text::kErrRewindRecoveryIntentFmt, err));
}

// Rewrites the same intent file with the committed state, which is what stops the next open from
// undoing the rewind. An empty record, as prepare returns when it had nothing to journal, is a
// success.
Error Store::commitWorkspaceRestoreRecoveryLocked(std::optional<WorkspaceRestoreRecord> record) {
  if (!record) return {};
  record->state = std::string(kRewindCommitted);
  auto bytes = Marshal(Json(*record));
  if (!bytes) return SaidError(i18n::text::kErrRewindRecoveryEncodeCommittedFmt, bytes.error());
  bool committed = false;
  Error err = writeIntentDurably(path(workspaceRestoreIntentName(record->id)), *bytes, &committed);
  if (!err && committed) {
    // The rewind is already decided here, so a failed clean-up is only logged. The intent that
    // remains makes the next open repeat it.
    if (Error cleanup = cleanupWorkspaceRestoreRecoveryLocked(*record)) {
      log::Warn("checkpoint: committed workspace rewind recovery cleanup deferred",
                {{"id", record->id}, {"err", cleanup}});
    }
    return {};
  }
  if (!err) err = SaidError(i18n::text::kErrRewindCommitMarkerNotCommitted);
  // The file may now read prepared or committed, so neither outcome can be promised. The copies
  // are kept, since a prepared intent would need them.
  recovery_err_ = SaidError(i18n::text::kErrRewindCommitUnsureFmt, err);
  return SaidError(i18n::text::kErrRewindCommitFmt, err);
}

// The copies of a committed intent are removed without a flush each: the intent's
// durable removal flushes the same directory, and an intent that comes back after a
// crash is committed, so its clean-up is only repeated.
Error Store::cleanupWorkspaceRestoreRecoveryLocked(const WorkspaceRestoreRecord& record) {
  std::vector<Error> errs;
  for (size_t n = 0; n < record.items.size(); n++) {
    if (!record.items[n].before.exists) continue;
    // A copy that is already gone counts as removed, because an earlier clean-up may have stopped
    // halfway. Other failures are gathered, so the remaining copies are still tried.
    if (Error err = ops_.remove(path(workspaceRestoreBlobName(record.id, n))); err && !fileutil::IsNotExist(err)) {
      errs.push_back(SaidError(i18n::text::kErrRewindRecoveryRemoveBytesFmt, record.items[n].path, err));
    }
  }
  // With a copy left over, the intent stays too, and the next open runs the clean-up again.
  if (!errs.empty()) return Join(errs);
  if (Error err = removeWorkspaceRestoreRecoveryFile(path(workspaceRestoreIntentName(record.id)))) {
    return SaidError(i18n::text::kErrRewindRecoveryRemoveIntentFmt, err);
  }
  return {};
}

// Success means that the file is gone, whoever removed it. If the removal reports neither an error
// nor success, lstat decides: a missing file is fine, one still there is an error.
Error Store::removeWorkspaceRestoreRecoveryFile(const std::string& file) const {
  auto removed = ops_.remove_durable(file);
  if (removed.err) return fileutil::IsNotExist(removed.err) ? Error() : removed.err;
  if (removed.removed) return {};
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0)
    return errno == ENOENT ? Error() : fileutil::PathError("lstat", file, errno);
  return SaidError(i18n::text::kErrDurableRemovalNotCommitted);
}

// Checks the whole record before recovery touches a path, because its paths and modes decide what
// gets written or deleted in the workspace.
Result<WorkspaceRestoreRecord> Store::decodeWorkspaceRestoreRecovery(std::string_view bytes,
                                                                     std::string_view id) const {
  WorkspaceRestoreRecord r;
  auto parsed = ParseJson(bytes);
  Error err = parsed ? FromJson(*parsed, &r) : parsed.error();
  if (err) return Fail(SaidError(i18n::text::kErrRewindRecoveryDecodeFmt, err));
  // The id comes from the file name and must match the one inside, since the names of the copies
  // are built from the record's id.
  if (r.version != 1 || r.id != id || !validRandomID(r.id)) {
    return Fail(SaidError(i18n::text::kErrRewindRecoveryIdentityInvalid));
  }
  if (r.state != kRewindPrepared && r.state != kRewindCommitted) {
    return Fail(SaidError(i18n::text::kErrRewindRecoveryStateUnsupportedFmt, r.state));
  }
  // Rolling back an intent made for another root would put that workspace's contents into this
  // one.
  if (r.root_identity.empty() || r.root_identity != root_identity_ || r.plan_id.empty()) {
    return Fail(SaidError(i18n::text::kErrRewindRecoveryRootChanged));
  }
  std::set<std::string> seen;
  std::vector<std::string> paths;
  for (auto& item : r.items) {
    std::string clean = filepath::Clean(item.path);
    // Only paths already in clean, local form pass. For example, "a/../b" is refused because it
    // cleans to "b", and "../x" because it leaves the root.
    if (clean != item.path || !fileutil::IsLocal(clean)) {
      return Fail(SaidError(i18n::text::kErrRewindRecoveryPathInvalidFmt, item.path));
    }
    if (!seen.insert(clean).second)
      return Fail(SaidError(i18n::text::kErrRewindRecoveryRepeatsPathFmt, clean));
    if (!validRecoveryFingerprint(item.before) || !validRecoveryFingerprint(item.applied)) {
      return Fail(SaidError(i18n::text::kErrRewindRecoveryFingerprintInvalidFmt, clean));
    }
    if ((item.before.exists && item.mode == 0) || (item.applied.exists && item.applied_mode == 0)) {
      return Fail(SaidError(i18n::text::kErrRewindRecoveryModeInvalidFmt, clean));
    }
    paths.push_back(clean);
  }
  if (Error alias = validateRestorePathAliases(paths)) {
    return Fail(SaidError(i18n::text::kErrRewindRecoveryPathsMovedFmt, alias));
  }
  return r;
}

// The first pass finishes each intent and the second removes copies that have none. The first
// error ends the scan, so an intent that could not be settled also keeps the second pass from
// running.
Error Store::recoverWorkspaceRestoreIntentsLocked() {
  auto entries = ops_.read_dir(dir_);
  if (!entries) {
    if (fileutil::IsNotExist(entries.error())) return {};
    return SaidError(i18n::text::kErrRewindRecoveryScanFmt, entries.error());
  }
  std::set<std::string> ids;
  for (const auto& entry : *entries) {
    if (entry.is_dir) continue;
    auto id = parseWorkspaceRestoreIntentName(entry.name);
    if (!id) continue;
    // The directory listing was taken before any clean-up, so it still names copies that the first
    // pass removes. Remembering the id keeps the second pass from handling them again.
    ids.insert(*id);
    auto bytes = ops_.read_file(path(entry.name));
    if (!bytes) return SaidError(i18n::text::kErrRewindRecoveryReadFmt, entry.name, bytes.error());
    auto record = TRY(decodeWorkspaceRestoreRecovery(*bytes, *id));
    if (record.state == kRewindCommitted) {
      TRY(cleanupWorkspaceRestoreRecoveryLocked(record));
    } else {
      TRY(recoverPreparedWorkspaceRestoreLocked(record));
    }
  }
  for (const auto& entry : *entries) {
    if (entry.is_dir) continue;
    auto blob = parseWorkspaceRestoreBlobName(entry.name);
    if (!blob || ids.contains(blob->id)) continue;
    if (Error err = removeWorkspaceRestoreRecoveryFile(path(entry.name))) {
      return SaidError(i18n::text::kErrRewindRecoveryRemoveOrphanFmt, entry.name, err);
    }
  }
  return {};
}

// Works in two passes: the first checks every path and loads every copy, the second changes the
// workspace. A changed file or a damaged copy therefore stops the roll-back before anything is
// written.
Error Store::recoverPreparedWorkspaceRestoreLocked(const WorkspaceRestoreRecord& record) {
  std::vector<std::string> copies(record.items.size());
  for (size_t n = 0; n < record.items.size(); n++) {
    const auto& item = record.items[n];
    auto now_state = fingerprintPath(item.path);
    if (!now_state)
      return SaidError(i18n::text::kErrInterruptedRewindInspectFmt, item.path, now_state.error());
    // The rewind may have stopped anywhere, so each path may be in its old or its rewound state.
    // With before "v2" and applied "v1", a file holding "v3" was changed by something else and is
    // not overwritten.
    if (!(*now_state == item.before) && !(*now_state == item.applied)) {
      return SaidError(i18n::text::kErrInterruptedRewindChangedFmt, item.path);
    }
    if (!item.before.exists) continue;
    auto bytes = ops_.read_file(path(workspaceRestoreBlobName(record.id, n)));
    if (!bytes) return SaidError(i18n::text::kErrRewindRecoveryReadBytesFmt, item.path, bytes.error());
    if (!(fingerprintBytes(*bytes) == item.before)) {
      return SaidError(i18n::text::kErrRewindRecoveryBytesDamagedFmt, item.path);
    }
    copies[n] = std::move(*bytes);
  }
  for (size_t n = 0; n < record.items.size(); n++) {
    const auto& item = record.items[n];
    // The copy is written even if the path is already in its before state. That makes the
    // roll-back repeatable: a crash partway leaves paths in states that the first pass accepts
    // again.
    if (item.before.exists) {
      auto written = writeRooted(item.path, copies[n], item.mode);
      Error err = written.err;
      if (!err && !written.committed) err = SaidError(i18n::text::kErrFileReplacementNotCommitted);
      if (err) return SaidError(i18n::text::kErrInterruptedRewindRestoreFmt, item.path, err);
      continue;
    }
    auto now_state = fingerprintPath(item.path);
    if (!now_state)
      return SaidError(i18n::text::kErrInterruptedRewindInspectDeleteFmt, item.path, now_state.error());
    if (!now_state->exists) continue;
    auto removed = removeRootedStrict(item.path);
    Error err = removed.err;
    if (!err && !removed.removed) err = SaidError(i18n::text::kErrFileRemovalNotCommitted);
    if (err) return SaidError(i18n::text::kErrInterruptedRewindAbsenceFmt, item.path, err);
  }
  // A rewind killed between staging its files and committing them left their
  // temporary files beside them.
  for (const auto& item : record.items) {
    if (item.applied.exists) sweepRootedTemps(item.path);
  }
  std::vector<std::string> written;
  for (const auto& item : record.items)
    if (item.before.exists) written.push_back(item.path);
  // The restored files' directories are flushed before the intent turns committed. Otherwise a
  // crash could keep the marker and lose the files, and the next open would then delete the
  // copies.
  if (Error err = syncRestoredDirs(written)) return SaidError(i18n::text::kErrInterruptedRewindFmt, err);
  // Committed before the copies go: an open that finds the copies half removed must
  // only finish the clean-up, never try the roll-back again without them.
  WorkspaceRestoreRecord done = record;
  done.state = std::string(kRewindCommitted);
  auto bytes = Marshal(Json(done));
  if (!bytes) return SaidError(i18n::text::kErrRewindRecoveryEncodeCommittedFmt, bytes.error());
  bool committed = false;
  // A failure returns before the clean-up, so the copies are still there if the next open reads
  // the intent as prepared.
  if (Error err = writeIntentDurably(path(workspaceRestoreIntentName(done.id)), *bytes, &committed)) {
    return SaidError(i18n::text::kErrRewindRollBackCommitFmt, err);
  }
  return cleanupWorkspaceRestoreRecoveryLocked(done);
}

}  // namespace kestrune::checkpoint
