/*
 * Replaces a file below a pinned root by writing the data to a locked temporary file beside the
 * name, flushing it and renaming it over the name. The work is cut into staging, syncing and
 * renaming, which have to run in that order; a step that fails takes the temporary file away
 * again. The one-call write runs them in a row and, unless its caller flushes later, then flushes
 * the installed file and its directory. A staged write keeps the same state between calls instead.
 * Errors met after the rename are returned with committed set to true.
 */
#include "fileutil/root_strict.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/filepath.h"
#include "fileutil/os_error.h"
#include "fileutil/write_step.h"

namespace kestrune::fileutil {
namespace detail {

RootStrictAtomicOps defaultRootStrictAtomicOps() {
  RootStrictAtomicOps ops;
  ops.write = [](File& f, std::string_view data) { return f.WriteAll(data); };
  ops.rename = renamePinnedTempFile;
  // Only the nine permission bits pass: 04755 & 0777 is 0755, so set-user-ID, set-group-ID and
  // sticky bits are dropped.
  ops.prepare_temp_mode = [](File& tmp, mode_t mode) { return tmp.Chmod(mode & 0777); };
  // Non-blocking, so a FIFO swapped in at the name cannot hold the write up; only
  // the regular file the rename installed is synced.
  ops.open_final = [](const Root* root, const std::string& name) -> Result<File> {
    auto f = root->OpenFile(name, O_RDONLY | O_NONBLOCK);
    if (!f) return f;
    auto st = f->Stat();
    if (!st) return Fail(st.error());
    if (!S_ISREG(st->st_mode))
      return Fail(rootRefusalError(RootRefusal::Kind::kNotRegularFile, "final target is not a regular file"));
    return f;
  };
  // The mode was already set on the temporary file before the rename.
  ops.apply_final_mode = [](File&, mode_t) { return Error(); };
  ops.sync_file = [](File& f) { return f.Sync(); };
  ops.sync_dir = [](const Root* root, const std::string& dir) -> Error {
    auto d = root->OpenDir(dir);
    if (!d) return d.error();
    // The directory is closed even when its flush failed, and both errors are kept.
    Error sync_err = d->Sync();
    Error close_err = d->Close();
    return Join({sync_err, close_err});
  };
  return ops;
}

// On success the temporary file is complete and has its mode, but is still open and not yet
// flushed; the caller must then sync and rename it, or close and remove it. Directories made on
// the way stay when a later step fails.
Result<RootStage> stageRootStrict(const Root* root, std::string_view name, std::string_view data, mode_t perm,
                                  const RootStrictAtomicOps& ops) {
  if (root == nullptr || !IsLocal(name))
    return Fail(invalidRootNameError("strict rooted atomic write: invalid path %q", name));
  RootStage st;
  st.n = SplitLocalName(name);
  const std::string& target = st.n.clean;
  if (st.n.dir != ".") {
    // One bit for group or others is enough to open new directories: 0640 & 077 is 040, which
    // gives 0755, while 0600 & 077 is 0, which gives 0700.
    mode_t dir_mode = (perm & 077) != 0 ? 0755 : 0700;
    if (Error err = root->MkdirAll(st.n.dir, dir_mode)) {
      return Fail(WriteStepError(WriteStep::Kind::kCreateDir, "strict rooted atomic create dir for %s: %w",
                                 target, err));
    }
  }
  st.mode = perm & 0777;
  // The temporary file is created, renamed and removed through this one handle, so these steps
  // share a directory even if its path is renamed meanwhile.
  auto parent = root->OpenParent(target);
  if (!parent)
    return Fail(WriteStepError(WriteStep::Kind::kCreateTemp, "strict rooted atomic create tmp for %s: %w",
                               target, parent.error()));
  st.dir = std::move(parent->dir);
  CreateTempResult created = createPinnedTempFile(st.dir, st.n.base, st.mode, ops.slot_names);
  if (created.err)
    return Fail(WriteStepError(WriteStep::Kind::kCreateTemp, "strict rooted atomic create tmp for %s: %w",
                               target, created.err));
  // Running out of names is reported apart from err, so it gets a fixed cause of its own.
  if (created.exhausted)
    return Fail(WriteStepError(WriteStep::Kind::kCreateTemp, "strict rooted atomic create tmp for %s: %w",
                               target, kErrTempNamesExhausted));
  st.tmp = std::move(created.temp);
  // For use only once st.tmp is set. Errors from closing and removing are dropped, so that the
  // caller sees the one that stopped the write.
  auto fail = [&](Error err) -> Result<RootStage> {
    (void)st.tmp.file().Close();
    (void)removePinnedTempFile(st.dir, st.tmp.name());
    return Fail(std::move(err));
  };
  if (Error err = ops.write(st.tmp.file(), data))
    return fail(WriteStepError(WriteStep::Kind::kWriteTemp, "strict rooted atomic write tmp for %s: %w",
                               target, err));
  // A mode given at creation is cut by the umask, a chmod is not: under umask 077, 0640 would
  // otherwise end up as 0600.
  if (Error err = ops.prepare_temp_mode(st.tmp.file(), st.mode)) {
    return fail(WriteStepError(WriteStep::Kind::kChmodTemp, "strict rooted atomic chmod tmp for %s: %w",
                               target, err));
  }
  return st;
}

// After a failure the temporary file is already closed and removed, so the stage must not go on to
// renameRootStage.
Error syncRootStage(RootStage& st, const RootStrictAtomicOps& ops) {
  if (Error err = ops.sync_file(st.tmp.file())) {
    (void)st.tmp.file().Close();
    (void)removePinnedTempFile(st.dir, st.tmp.name());
    return WriteStepError(WriteStep::Kind::kSyncTemp, "strict rooted atomic fsync tmp for %s: %w", st.n.clean,
                          err);
  }
  return {};
}

// Expects a stage that syncRootStage has flushed, as nothing here syncs. On return the temporary
// name is no longer the caller's to remove, whether the rename worked or not.
StrictResult renameRootStage(RootStage& st, const RootStrictAtomicOps& ops) {
  const std::string& target = st.n.clean;
  // Closing comes before the rename so that an error reported only at close still leaves the old
  // file in place.
  if (Error err = st.tmp.file().Close()) {
    (void)removePinnedTempFile(st.dir, st.tmp.name());
    return {false, WriteStepError(WriteStep::Kind::kCloseTemp, "strict rooted atomic close tmp for %s: %w",
                                  target, err)};
  }
  if (Error err = ops.rename(st.dir, st.tmp.name(), st.n.base)) {
    (void)removePinnedTempFile(st.dir, st.tmp.name());
    return {false,
            WriteStepError(WriteStep::Kind::kReplace, "strict rooted atomic replace %s: %w", target, err)};
  }
  // The lock is held until the rename is done, because a sweep by another writer leaves only
  // locked files alone.
  st.tmp.Unlock();
  SweepStaleTemps(st.dir.fd(), StrictTempNames(st.n.base));
  return {true, {}};
}

StrictResult atomicWriteFileRootStrict(const Root* root, std::string_view name, std::string_view data,
                                       mode_t perm, const RootStrictAtomicOps& ops) {
  auto staged = stageRootStrict(root, name, data, perm, ops);
  if (!staged) return {false, staged.error()};
  if (Error err = syncRootStage(*staged, ops)) return {false, err};
  StrictResult renamed = renameRootStage(*staged, ops);
  // A failed rename returns committed false here; an unflushed write returns committed true with
  // neither the file flushed again nor the directory flushed.
  if (renamed.err || ops.unflushed) return renamed;

  const std::string& target = staged->n.clean;
  const mode_t mode = staged->mode;
  // The temporary file's descriptor was closed before the rename, so the installed file is opened
  // anew by its name. From here on the replacement has happened, and each failure says so with
  // committed true.
  auto final_file = ops.open_final(root, target);
  if (!final_file)
    return {true, WriteStepError(WriteStep::Kind::kFinishFinal, "strict rooted atomic open final %s: %w",
                                 target, final_file.error())};
  if (Error err = ops.apply_final_mode(*final_file, mode)) {
    return {true, WriteStepError(WriteStep::Kind::kFinishFinal, "strict rooted atomic chmod final %s: %w",
                                 target, err)};
  }
  if (Error err = ops.sync_file(*final_file))
    return {true, WriteStepError(WriteStep::Kind::kFinishFinal, "strict rooted atomic fsync final %s: %w",
                                 target, err)};
  if (Error err = final_file->Close())
    return {true, WriteStepError(WriteStep::Kind::kFinishFinal, "strict rooted atomic close final %s: %w",
                                 target, err)};
  // The rename is a change to the directory, so it may not survive a crash until the directory
  // itself is flushed.
  if (Error err = ops.sync_dir(root, staged->n.dir))
    return {true, WriteStepError(WriteStep::Kind::kSyncDir, "strict rooted atomic fsync dir for %s: %w",
                                 target, err)};
  return {true, {}};
}

}  // namespace detail

StrictResult AtomicWriteFileRootStrict(const Root* root, std::string_view name, std::string_view data,
                                       mode_t perm) {
  return detail::atomicWriteFileRootStrict(root, name, data, perm, detail::defaultRootStrictAtomicOps());
}

StrictResult AtomicWriteFileRootStrictUnflushed(const Root* root, std::string_view name, std::string_view data,
                                                mode_t perm) {
  detail::RootStrictAtomicOps ops = detail::defaultRootStrictAtomicOps();
  ops.unflushed = true;
  return detail::atomicWriteFileRootStrict(root, name, data, perm, ops);
}

struct StagedRootWrite::State {
  detail::RootStage stage;
  bool synced = false;
  bool done = false;  // renamed into place, or its temporary file removed
};

Result<StagedRootWrite> StagedRootWrite::Stage(const Root* root, std::string_view name, std::string_view data,
                                               mode_t perm) {
  auto staged = detail::stageRootStrict(root, name, data, perm, detail::defaultRootStrictAtomicOps());
  if (!staged) return Fail(staged.error());
  // Only a hint: the sync reports what went wrong.
  (void)::sync_file_range(staged->tmp.file().fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return StagedRootWrite(std::make_unique<State>(State{std::move(*staged)}));
}

StagedRootWrite::StagedRootWrite(std::unique_ptr<State> state) : state_(std::move(state)) {}
StagedRootWrite::StagedRootWrite(StagedRootWrite&&) noexcept = default;
StagedRootWrite& StagedRootWrite::operator=(StagedRootWrite&&) noexcept = default;

// A moved-from object has no state and a finished one has no temporary file left, so both have
// nothing to clean up.
StagedRootWrite::~StagedRootWrite() {
  if (!state_ || state_->done) return;
  (void)state_->stage.tmp.file().Close();
  (void)detail::removePinnedTempFile(state_->stage.dir, state_->stage.tmp.name());
}

Error StagedRootWrite::Sync() {
  if (!state_ || state_->done) return Error::New("strict rooted atomic write: the staged write is over");
  if (state_->synced) return {};
  if (Error err = detail::syncRootStage(state_->stage, detail::defaultRootStrictAtomicOps())) {
    // syncRootStage has removed the file already, so the destructor must not, and a later Sync or
    // Commit reports that the write is over.
    state_->done = true;
    return err;
  }
  state_->synced = true;
  return {};
}

StrictResult StagedRootWrite::Commit() {
  // Returns at once if the file was synced before, and also turns away a second Commit, because
  // done is set by then.
  if (Error err = Sync()) return {false, err};
  // Set before the outcome is known, since renameRootStage either renames the temporary file or
  // removes it itself.
  state_->done = true;
  return detail::renameRootStage(state_->stage, detail::defaultRootStrictAtomicOps());
}

void SweepStrictTempsRoot(const Root* root, std::string_view name) {
  if (root == nullptr || !IsLocal(name)) return;
  const detail::LocalName n = detail::SplitLocalName(name);
  auto parent = root->OpenParent(n.clean);
  if (!parent) return;
  detail::SweepStaleTemps(parent->dir.fd(), detail::StrictTempNames(n.base));
}

Error SyncDirRootStrict(const Root* root, std::string_view dir) {
  if (root == nullptr) return Error::New("strict rooted directory flush: no root");
  // IsLocal refuses an empty string, so it is turned into the root's own name first; the error
  // below still quotes dir as given.
  std::string clean = dir.empty() ? "." : std::string(dir);
  if (clean != "." && !IsLocal(clean))
    return detail::invalidRootNameError("strict rooted directory flush: invalid path %q", dir);
  return detail::defaultRootStrictAtomicOps().sync_dir(root, clean);
}

RemoveResult RemoveFileRootStrict(const Root* root, std::string_view name) {
  if (root == nullptr || !IsLocal(name))
    return {false, detail::invalidRootNameError("strict rooted remove: invalid path %q", name)};
  const detail::LocalName n = detail::SplitLocalName(name);
  if (Error err = root->Remove(n.clean)) {
    // A missing parent directory counts as a missing name too; nothing changed, so there is
    // nothing to flush.
    if (IsNotExist(err)) return {false, {}};
    return {false, err};
  }
  // The name is gone even if this flush fails, hence removed true together with the error.
  if (Error err = detail::defaultRootStrictAtomicOps().sync_dir(root, n.dir)) return {true, err};
  return {true, {}};
}

}  // namespace kestrune::fileutil
