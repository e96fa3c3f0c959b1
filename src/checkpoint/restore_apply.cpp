// Applying a restore plan: everything the preview saw is checked again, conflicts are
// refused unless forced, a durable intent with copies of the files is written, and
// only then are the files written or removed through the pinned workspace root.
// Each file gets the permission bits recorded for it, never a fixed mode.
#include <algorithm>
#include <set>

#include "base/filepath.h"
#include "checkpoint/store.h"
#include "checkpoint/workspace_root.h"
#include "fileutil/root_strict.h"

namespace kestrune::checkpoint {

uint32_t restoreModeFor(const RestoreItem& item, uint32_t current_mode) {
  if (item.before.mode != 0) return item.before.mode & 0777;
  if (current_mode != 0) return current_mode & 0777;
  return 0600;
}

fileutil::StrictResult Store::writeRooted(std::string_view path, std::string_view data, uint32_t mode) const {
  auto at = openRootedPath(root_, path);
  if (!at) return {false, at.error()};
  return ops_.restore_write(&at->root, at->rel, data, static_cast<mode_t>(mode));
}

Result<StagedWrite> Store::stageRooted(std::string_view path, std::string_view data, uint32_t mode) const {
  auto at = openRootedPath(root_, path);
  if (!at) return Fail(at.error());
  return ops_.restore_stage(&at->root, at->rel, data, static_cast<mode_t>(mode));
}

void Store::sweepRootedTemps(std::string_view path) const {
  if (auto at = openRootedPath(root_, path)) fileutil::SweepStrictTempsRoot(&at->root, at->rel);
}

// Each directory once, however many of the files were written into it.
Error Store::syncRestoredDirs(const std::vector<std::string>& paths) const {
  std::set<std::string> dirs;
  for (const std::string& p : paths) dirs.insert(filepath::Dir(p));
  for (const std::string& dir : dirs) {
    auto at = openRootedPath(root_, dir);
    if (!at) return SaidError(i18n::text::kErrFlushRestoredDirFmt, dir, at.error());
    if (Error err = ops_.restore_sync_dir(&at->root, at->rel))
      return SaidError(i18n::text::kErrFlushRestoredDirFmt, dir, err);
  }
  return {};
}

fileutil::RemoveResult Store::removeRootedStrict(std::string_view path) const {
  auto at = openRootedPath(root_, path);
  if (!at) return {false, at.error()};
  return ops_.restore_remove(&at->root, at->rel);
}

ApplyResult Store::ApplyRestore(std::string_view plan_id, bool force) {
  std::lock_guard lock(mu_);
  return applyRestoreLocked(plan_id, force);
}

ApplyResult Store::applyRestoreLocked(std::string_view plan_id, bool force) {
  if (Error err = mutationBlockedLocked()) return {{}, err};
  auto held = usablePlanLocked(plan_id);
  if (!held) return {{}, held.error()};
  RestorePlan plan = **held;
  auto drop = [&](Error err) {
    removeRestorePlanLocked(plan.id);
    return ApplyResult{{}, std::move(err)};
  };
  std::vector<std::string> paths;
  for (const auto& item : plan.items) paths.push_back(item.path);
  if (Error err = validateRestorePathAliases(paths)) {
    return drop(
        SaidRefusal(kErrRestorePlanStale, i18n::text::kErrRestorePathsChangedAfterPreviewFmt, err.Text()));
  }
  std::vector<uint32_t> current_modes;
  for (const auto& item : plan.items) {
    auto at = openRootedPath(root_, item.path);
    auto read = at ? readRooted(*at) : Result<RootedRead>(Fail(at.error()));
    if (!read)
      return drop(SaidRefusal(kErrRestorePlanStale, i18n::text::kErrRestoreRecheckFmt, item.path,
                              read.error().Text()));
    if (!(read->fingerprint == item.observed)) {
      return drop(
          SaidRefusal(kErrRestorePlanStale, i18n::text::kErrRestoreChangedAfterPreviewFmt, item.path));
    }
    current_modes.push_back(read->mode);
  }
  if (!force) {
    for (const auto& item : plan.items) {
      if (item.conflict.empty()) continue;
      // The conflict's word goes in as its entry, so each language says its own.
      if (const i18n::Text* word = ConflictEntry(item.conflict))
        return {{}, SaidRefusal(kErrRestoreConflicts, i18n::text::kErrRestoreConflictFmt, item.path, *word)};
      return {{}, SaidRefusal(kErrRestoreConflicts, i18n::text::kErrRestoreConflictFmt, item.path, item.conflict)};
    }
  }
  // A recovery record that cannot be kept touched no file: the plan stays for a retry
  // once the disk is mended.
  auto record = prepareWorkspaceRestoreRecoveryLocked(plan);
  if (!record) return {{}, record.error()};

  RestoreResult result;
  Error item_err;
  // A batch's files are all staged, then all synced, before the first of them is put
  // in place, so that their syncs overlap and no rename lands between two of them;
  // the changes still land one item after another, in the plan's order, and stop at
  // the first that fails, as if each were written alone.
  enum class Step { kUnchanged, kRemove, kWrite };
  struct Planned {
    Step step = Step::kUnchanged;
    StagedWrite write;
  };
  for (size_t begin = 0; begin < plan.items.size() && !item_err; begin += kStagedWriteBatch) {
    const size_t end = std::min(plan.items.size(), begin + kStagedWriteBatch);
    std::vector<Planned> steps(end - begin);
    size_t stop = end;
    Error stage_err;
    for (size_t i = begin; i < end; i++) {
      const RestoreItem& item = plan.items[i];
      Planned& planned = steps[i - begin];
      if (item.before.Absent()) {
        planned.step = item.observed.exists ? Step::kRemove : Step::kUnchanged;
        continue;
      }
      auto target = restoreTargetBytes(item);
      if (!target) {
        stage_err = SaidError(i18n::text::kErrRestoreWriteFmt, item.path, target.error());
        stop = i;
        break;
      }
      if (fingerprintBytes(*target) == item.observed) continue;
      uint32_t mode = *record ? (*record)->items[i].applied_mode : restoreModeFor(item, current_modes[i]);
      auto staged = stageRooted(item.path, *target, mode);
      if (!staged) {
        stage_err = SaidError(i18n::text::kErrRestoreWriteFmt, item.path, staged.error());
        stop = i;
        break;
      }
      planned = {Step::kWrite, std::move(*staged)};
    }
    for (size_t i = begin; i < stop; i++) {
      Planned& planned = steps[i - begin];
      if (planned.step != Step::kWrite) continue;
      if (Error err = planned.write.sync()) {
        stage_err = SaidError(i18n::text::kErrRestoreWriteFmt, plan.items[i].path, err);
        stop = i;
        break;
      }
    }
    for (size_t i = begin; i < stop && !item_err; i++) {
      const RestoreItem& item = plan.items[i];
      Planned& planned = steps[i - begin];
      if (planned.step == Step::kUnchanged) {
        result.unchanged.push_back(item.path);
      } else if (planned.step == Step::kRemove) {
        auto removed = removeRootedStrict(item.path);
        if (removed.removed) {
          result.deleted.push_back(item.path);
          result.workspace_mutated = true;
        }
        if (removed.err) item_err = SaidError(i18n::text::kErrRestoreDeleteFmt, item.path, removed.err);
      } else {
        auto written = planned.write.commit();
        planned.write = {};
        if (written.committed) {
          result.written.push_back(item.path);
          result.workspace_mutated = true;
        }
        if (written.err) item_err = SaidError(i18n::text::kErrRestoreWriteFmt, item.path, written.err);
      }
    }
    if (!item_err) item_err = std::move(stage_err);
  }
  // The written files' names are durable before the intent says the rewind is done.
  if (Error err = syncRestoredDirs(result.written)) item_err = Join({item_err, err});
  Error commit = commitWorkspaceRestoreRecoveryLocked(std::move(*record));
  Error err = Join({item_err, commit});
  // A write that failed before any file changed leaves the plan as it was previewed, so
  // the same rewind can be tried again; once a file changed, the plan is spent.
  if (!err || result.workspace_mutated) removeRestorePlanLocked(plan.id);
  if (result.workspace_mutated) advanceGenerationLocked();
  return {std::move(result), std::move(err)};
}

struct Store::RestoreCapture {
  std::vector<std::optional<std::string>> bytes;
  std::vector<uint32_t> modes;
};

ApplyWithUndoResult Store::ApplyRestoreWithUndo(std::string_view plan_id, bool force) {
  RestoreCapture capture;
  RestorePlan plan;
  uint64_t noted_generation = 0;
  {
    std::lock_guard lock(mu_);
    if (Error err = mutationBlockedLocked()) return {{}, {}, err};
    auto held = usablePlanLocked(plan_id);
    if (!held) return {{}, {}, held.error()};
    plan = **held;
    std::vector<std::string> paths;
    for (const auto& item : plan.items) paths.push_back(item.path);
    if (Error err = validateRestorePathAliases(paths)) {
      removeRestorePlanLocked(plan.id);
      return {
          {},
          {},
          SaidRefusal(kErrRestorePlanStale, i18n::text::kErrRestorePathsChangedBeforeUndoFmt, err.Text())};
    }
    for (const auto& item : plan.items) {
      auto at = openRootedPath(root_, item.path);
      auto read = at ? readRooted(*at) : Result<RootedRead>(Fail(at.error()));
      if (!read) {
        removeRestorePlanLocked(plan.id);
        return {{},
                {},
                SaidRefusal(kErrRestorePlanStale, i18n::text::kErrRestoreCaptureUndoFmt, item.path,
                            read.error().Text())};
      }
      if (!(read->fingerprint == item.observed)) {
        removeRestorePlanLocked(plan.id);
        return {{},
                {},
                SaidRefusal(kErrRestorePlanStale, i18n::text::kErrRestoreChangedBeforeUndoFmt, item.path)};
      }
      capture.bytes.push_back(read->fingerprint.exists ? std::optional<std::string>(std::move(read->bytes)) : std::nullopt);
      capture.modes.push_back(read->mode);
    }
    noted_generation = generation_;
  }
  ApplyResult applied = ApplyRestore(plan_id, force);
  if (applied.err) return {std::move(applied.result), {}, applied.err};
  if (applied.result.written.empty() && applied.result.deleted.empty()) return {std::move(applied.result), {}, {}};

  std::lock_guard lock(mu_);
  ApplyWithUndoResult out{std::move(applied.result), {}, {}};
  std::vector<std::string> paths;
  for (const auto& item : plan.items) paths.push_back(item.path);
  if (generation_ != noted_generation + 1 || recoveryBlockedLocked() || validateRestorePathAliases(paths)) return out;
  RestorePlan undo;
  for (size_t i = 0; i < plan.items.size(); i++) {
    auto now_state = fingerprintPath(plan.items[i].path);
    if (!now_state) return out;
    RestoreItem item;
    item.path = plan.items[i].path;
    item.before.path = plan.items[i].path;
    item.before.bytes = capture.bytes[i];
    item.before.mode = capture.bytes[i] ? capture.modes[i] : 0;
    item.expected_post = *now_state;
    item.observed = *now_state;
    undo.items.push_back(std::move(item));
  }
  auto id = newRestorePlanID(random_);
  if (!id) return out;
  undo.id = *id;
  undo.from_turn = plan.from_turn;
  undo.generation = generation_;
  putRestorePlanLocked(undo);
  out.undo = std::move(undo);
  return out;
}

RestoreCodeResult Store::RestoreCode(int64_t from_turn) {
  auto plan = PreviewRestore(from_turn);
  if (!plan) return {{}, {}, plan.error()};
  ApplyResult applied = ApplyRestore(plan->id, false);
  return {std::move(applied.result.written), std::move(applied.result.deleted), applied.err};
}

}  // namespace kestrune::checkpoint
