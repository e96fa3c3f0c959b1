/*
 * Writes bytes to a name beneath an open root by filling a temporary file in the target's
 * directory and moving it into place, provided the state the caller relied on still holds. One
 * routine replaces an existing file by rename, the other installs where none exists; they share
 * PinnedTemp and fillTemp. Both work through a pinned parent handle and recheck the parent after
 * the observer hook and again before the install. Afterwards the target is reopened, matched to
 * the temporary file's identity, synced and read back. The first result field turns true once the
 * target is in place, so later errors arrive together with true.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fileutil/os_error.h"
#include "fileutil/root_strict.h"
#include "fileutil/write_step.h"

namespace kestrune::fileutil {
namespace detail {
namespace {

// The temporary file of a reauthorized write and the removal of its name on every
// way out before the install.
class PinnedTemp {
 public:
  // Keeps a reference to dir, so the directory handle must outlive this object. Both callers
  // declare parent before tmp, and locals are destroyed in reverse order.
  PinnedTemp(const File& dir, LockedTemp temp) : dir_(dir), temp_(std::move(temp)) {}
  ~PinnedTemp() { Discard(); }
  PinnedTemp(const PinnedTemp&) = delete;
  PinnedTemp& operator=(const PinnedTemp&) = delete;

  File& file() { return temp_.file(); }
  const std::string& name() const { return temp_.name(); }
  // Switches the cleanup from removing an unused file to dropping the spare name of a file that is
  // already the target. It has no effect once done_ is set.
  void MarkInstalled() { installed_ = true; }
  // Unlocks last, so the name stays locked while it is being removed. It can run more than once:
  // create calls it directly and the destructor calls it again, and then done_ keeps the removal
  // from being repeated. Failures are ignored, so a leftover name does not turn a finished create
  // into an error.
  void Discard() {
    (void)temp_.file().Close();
    if (!done_) {
      if (installed_) {
        (void)cleanupPinnedInstalledTempName(dir_, temp_.name());
      } else {
        (void)removePinnedTempFile(dir_, temp_.name());
      }
      done_ = true;
    }
    temp_.Unlock();
  }
  // After a rename the name belongs to the target.
  void Release() {
    // From here Discard no longer touches the name, which another writer could take once it is
    // unlocked. The file itself stays open until the caller or the destructor closes it.
    done_ = true;
    temp_.Unlock();
  }

 private:
  const File& dir_;
  LockedTemp temp_;
  bool installed_ = false;
  // Set once the name needs no further removal, either because Discard has tried it or because
  // Release gave the name up.
  bool done_ = false;
};

// Called when created carries an error or is exhausted. An error is passed on as the cause; with
// none set, exhaustion is the cause and gets its own error value under the same step kind.
Error CreateErr(const CreateTempResult& created, const std::string& name) {
  if (created.err)
    return WriteStepError(WriteStep::Kind::kCreateTemp,
                          "reauthorized strict rooted atomic create tmp for %s: %w", name, created.err);
  return WriteStepError(WriteStep::Kind::kCreateTemp,
                        "reauthorized strict rooted atomic create tmp for %s: %w", name,
                        kErrTempNamesExhausted);
}

// Writes data into the new temporary file, gives it its mode and syncs it; returns
// the temporary file's status for the identity check after the rename.
Result<struct stat> fillTemp(PinnedTemp& tmp, std::string_view data, mode_t mode,
                             const ReauthorizedOptions& opts, const std::string& target) {
  const RootStrictAtomicOps& ops = opts.ops;
  // The hook gets the file before this function writes any data, so protection it applies is there
  // ahead of the first byte. Its failure is filed under the chmod step.
  if (opts.hooks.prepare_temporary) {
    if (Error err = opts.hooks.prepare_temporary(tmp.file())) {
      return Fail(WriteStepError(WriteStep::Kind::kChmodTemp,
                                 "reauthorized strict rooted atomic protect tmp for %s: %w", target, err));
    }
  }
  if (Error err = ops.write(tmp.file(), data)) {
    return Fail(WriteStepError(WriteStep::Kind::kWriteTemp,
                               "reauthorized strict rooted atomic write tmp for %s: %w", target, err));
  }
  // The mode goes on after the write and before the sync, so one sync covers both the bytes and
  // the mode.
  if (Error err = ops.prepare_temp_mode(tmp.file(), mode)) {
    return Fail(WriteStepError(WriteStep::Kind::kChmodTemp,
                               "reauthorized strict rooted atomic chmod tmp for %s: %w", target, err));
  }
  if (Error err = ops.sync_file(tmp.file())) {
    return Fail(WriteStepError(WriteStep::Kind::kSyncTemp,
                               "reauthorized strict rooted atomic fsync tmp for %s: %w", target, err));
  }
  // Taken from the open handle and not from the name, so it identifies the very file written here
  // even if the name has changed hands meanwhile.
  auto tmp_status = tmp.file().Stat();
  if (!tmp_status) {
    return Fail(WriteStepError(WriteStep::Kind::kCheck,
                               "reauthorized strict rooted atomic identify tmp for %s: %w", target,
                               tmp_status.error()));
  }
  return *tmp_status;
}

}  // namespace

// The order is fixed: pin the parent, match the current file, run the observer, recheck the
// parent, fill the temporary file, recheck parent and file, rename. A return before the rename
// leaves the target as it was. After it there is no way back, so a failure is reported with true
// and the new file stays; callers have to look at both the flag and the error.
ReauthorizedWriteResult atomicWriteFileRootStrictReauthorizedExpected(
    const Root* root, std::string_view name, const std::optional<std::string>& authorized,
    std::string_view data, const ReauthorizedOptions& opts) {
  using R = ReauthorizedWriteResult;
  // Refused before anything is opened. The name is tested in its raw form, before it is split into
  // the directory, the base name and the clean form used in messages.
  if (root == nullptr || !IsLocal(name)) {
    return R{
        false, {}, invalidRootNameError("reauthorized strict rooted atomic write: invalid path %q", name)};
  }
  const LocalName n = SplitLocalName(name);
  const std::string& target = n.clean;
  const RootStrictAtomicOps& ops = opts.ops;

  auto parent = openPinnedParentNoFollow(root, n.dir);
  if (!parent)
    return R{false,
             {},
             WriteStepErrorUnnamed(WriteStep::Kind::kOpenParent, target,
                                   "reauthorized strict rooted atomic open parent: %w", parent.error())};
  auto pst = parent->Stat();
  if (!pst)
    return R{false,
             {},
             staleRootPathError(RootRefusal::Kind::kParentChanged, "stat authorized parent", pst.error())};
  if (!S_ISDIR(pst->st_mode))
    return R{false, {}, staleRootPathError(RootRefusal::Kind::kParentChanged, "stat authorized parent")};
  // This status is the parent's recorded identity for the later checks. It comes from the pinned
  // handle before the observer runs, so a directory put under the same name afterwards does not
  // match it, even with the same contents.
  auto precorded = parent->Stat();
  if (!precorded)
    return R{false,
             {},
             staleRootPathError(RootRefusal::Kind::kParentChanged, "identify authorized parent",
                                precorded.error())};
  const struct stat parent_status = *precorded;

  // With authorized bytes the file is only compared with them, not kept; without, its
  // bytes are what the later checks expect.
  PinnedRead current;
  // There are three ways to match the current file. With a status from the caller's own read,
  // identity and size are enough at this point; with authorized bytes and a bound, the file is
  // compared with them; otherwise it is read into current. Each way fills current.second, which
  // the check before the rename needs.
  if (authorized && opts.read_bound > 0 && opts.authorized_status) {
    auto open_err = [&target](const Error& err) {
      return R{false,
               {},
               WriteStepErrorUnnamed(WriteStep::Kind::kCheck, target,
                                     "reauthorized strict rooted atomic open final: %w", err)};
    };
    auto f = openPinnedFileNoFollow(*parent, n.base, false);
    if (!f) return open_err(f.error());
    auto first = f->Stat();
    if (!first) return open_err(first.error());
    if (!S_ISREG(first->st_mode))
      return open_err(
          rootRefusalError(RootRefusal::Kind::kNotRegularFile, "final target is not a regular file"));
    auto second = f->Stat();
    if (!second) return open_err(second.error());
    // A negative size is ruled out before the cast, which would turn it into a huge count. With
    // authorized bytes "old", a file grown to "old!" has size 4 against 3 and is refused here;
    // "olx" has size 3 and passes, to be caught by the check before the rename.
    if (!SameFile(*second, *opts.authorized_status) || second->st_size < 0 ||
        static_cast<size_t>(second->st_size) != authorized->size()) {
      return R{
          false, {}, staleRootPathError(RootRefusal::Kind::kFileChanged, "authorized final bytes changed")};
    }
    current.first = *first;
    current.second = *second;
  } else if (authorized && opts.read_bound > 0) {
    auto compared = comparePinnedRegularFileAtomicBounded(*parent, n.base, *authorized, opts.read_bound);
    if (!compared)
      return R{false,
               {},
               WriteStepErrorUnnamed(WriteStep::Kind::kCheck, target,
                                     "reauthorized strict rooted atomic open final: %w", compared.error())};
    if (!compared->same)
      return R{
          false, {}, staleRootPathError(RootRefusal::Kind::kFileChanged, "authorized final bytes changed")};
    // Only the statuses are kept. current.bytes stays empty, so the expected bytes have to come
    // from authorized.
    current.first = compared->first;
    current.second = compared->second;
  } else {
    // Also reached with authorized bytes but no positive bound. The comparison then follows
    // further down, after the wiping guard is in place, so that a refusal wipes these bytes too.
    auto read = readPinnedRegularFileAtomicBounded(*parent, n.base, opts.read_bound);
    if (!read)
      return R{false,
               {},
               WriteStepErrorUnnamed(WriteStep::Kind::kCheck, target,
                                     "reauthorized strict rooted atomic open final: %w", read.error())};
    current = std::move(*read);
  }
  // A view, not a copy: the authorized bytes are the caller's, and the current ones
  // are wiped on every way out below.
  const std::string_view expected =
      authorized ? std::string_view(*authorized) : std::string_view(current.bytes);
  // Declared after current and therefore destroyed before it, while the string still exists. The
  // expected view may point into current.bytes, so the string must not be moved or changed before
  // the last use of that view.
  struct ZeroOnExit {
    std::string& bytes;
    ~ZeroOnExit() { ZeroBytes(bytes); }
  } zero{current.bytes};
  // The bound belongs in this condition because the two bounded branches leave current.bytes
  // empty: without it, an authorized "old" that has already matched would be compared with an
  // empty string and refused.
  if (authorized && current.bytes != *authorized && opts.read_bound <= 0) {
    return R{
        false, {}, staleRootPathError(RootRefusal::Kind::kFileChanged, "authorized final bytes changed")};
  }
  // Only the nine permission bits count. A requested 0600 is used as it is; 0, or 01000, which
  // masks to 0, takes the bits of the current file, so an old 0644 stays 0644.
  const mode_t mode = (opts.mode & 0777) != 0 ? (opts.mode & 0777) : (current.second.st_mode & 0777);

  // The hook runs after the current file was matched and before the first recheck. A parent
  // swapped from inside it is noticed on the next line, a changed file just before the rename.
  if (opts.hooks.observer) opts.hooks.observer();
  if (Error err = verifyPinnedParent(root, n.dir, parent_status)) return R{false, {}, err};
  // The final file's bytes and identity are checked once the temporary file is
  // written, just before the rename: a change before that check is refused there with
  // the same error, and reading a file of tens of megabytes once more here would only
  // refuse such a change before the temporary file is written instead of after.

  CreateTempResult created = createPinnedTempFile(*parent, n.base, mode, ops.slot_names);
  if (created.err || created.exhausted) return R{false, {}, CreateErr(created, target)};
  // From here on, a return before Release removes the temporary file through the destructor.
  PinnedTemp tmp(*parent, std::move(created.temp));

  auto tmp_status = fillTemp(tmp, data, mode, opts, target);
  if (!tmp_status) return R{false, {}, tmp_status.error()};
  // Writing and syncing take time, so the parent is matched again, and after it the target's
  // identity and bytes against current.second and expected. Nothing else stands between these
  // checks and the rename, which keeps the gap for an unnoticed change short.
  if (Error err = verifyPinnedParent(root, n.dir, parent_status)) return R{false, {}, err};
  if (Error err = verifyPinnedFinalBounded(*parent, n.base, current.second, expected, opts.read_bound)) {
    return R{false, {}, err};
  }
  // Both names are given relative to the pinned parent and not as a path from the root. A failure
  // counts as not committed, and the destructor removes the temporary file.
  if (Error err = ops.rename(*parent, tmp.name(), n.base)) {
    return R{false,
             {},
             WriteStepError(WriteStep::Kind::kReplace, "reauthorized strict rooted atomic replace %s: %w",
                            target, err)};
  }
  // Has to come before the returns below, or the destructor would try to remove a name that is no
  // longer this writer's. The destructor's later run skips the removal.
  tmp.Release();
  (void)tmp.file().Close();
  SweepStaleTemps(parent->fd(), StrictTempNames(n.base));

  // The target is opened anew by name, so the checks below see what the directory now holds and
  // not the handle that was written to.
  auto installed = openPinnedFileNoFollow(*parent, n.base, true);
  if (!installed)
    return R{true,
             {},
             WriteStepError(WriteStep::Kind::kCheck, "reauthorized strict rooted atomic reopen final %s: %w",
                            target, installed.error())};
  auto s1 = installed->Stat();
  if (!s1)
    return R{
        true,
        {},
        staleRootPathError(RootRefusal::Kind::kFileChanged, "renamed final identity changed", s1.error())};
  auto s2 = installed->Stat();
  if (!s2)
    return R{
        true,
        {},
        staleRootPathError(RootRefusal::Kind::kFileChanged, "renamed final identity changed", s2.error())};
  // A rename keeps the inode, so the status taken before it must still match. A mismatch means
  // that the name has since passed to another file.
  if (!S_ISREG(s1->st_mode) || !SameFile(*s2, *tmp_status)) {
    return R{true, {}, staleRootPathError(RootRefusal::Kind::kFileChanged, "renamed final identity changed")};
  }
  // The mode step comes before the sync below so that the sync covers it as well.
  if (Error err = ops.apply_final_mode(*installed, mode)) {
    return R{true,
             {},
             WriteStepError(WriteStep::Kind::kFinishFinal,
                            "reauthorized strict rooted atomic chmod final %s: %w", target, err)};
  }
  if (opts.hooks.verify_final) {
    if (Error err = opts.hooks.verify_final(*installed)) {
      return R{true,
               {},
               WriteStepError(WriteStep::Kind::kCheck,
                              "reauthorized strict rooted atomic verify final %s: %w", target, err)};
    }
  }
  if (Error err = ops.sync_file(*installed)) {
    return R{true,
             {},
             WriteStepError(WriteStep::Kind::kFinishFinal,
                            "reauthorized strict rooted atomic fsync final %s: %w", target, err)};
  }
  // The hook above had the handle and may have moved its offset. The read-back has to start at the
  // first byte, or a correct file would look too short.
  if (auto off = installed->Seek(0, SEEK_SET); !off) {
    return R{true,
             {},
             WriteStepError(WriteStep::Kind::kCheck, "reauthorized strict rooted atomic seek final %s: %w",
                            target, off.error())};
  }
  if (opts.hooks.before_final_read) opts.hooks.before_final_read();
  // Compares without handing the bytes back, so the result's bytes stay empty on each way out of
  // this branch. Without a positive bound the flag is passed over and the file is read back below.
  if (opts.compare_final_only && opts.read_bound > 0) {
    auto same = comparePinnedHandleBounded(&*installed, data, opts.read_bound);
    if (!same)
      return R{true,
               {},
               WriteStepError(WriteStep::Kind::kCheck, "reauthorized strict rooted atomic read final %s: %w",
                              target, same.error())};
    if (!*same)
      return R{true, {}, staleRootPathError(RootRefusal::Kind::kFileChanged, "renamed final bytes changed")};
    if (Error err = installed->Close()) {
      return R{true,
               {},
               WriteStepError(WriteStep::Kind::kFinishFinal,
                              "reauthorized strict rooted atomic close final %s: %w", target, err)};
    }
    // The rename changes an entry in the directory, which syncing the file does not cover. Without
    // this step a crash could bring the old entry back.
    if (Error err = syncPinnedParent(*parent)) {
      return R{true,
               {},
               WriteStepError(WriteStep::Kind::kSyncDir,
                              "reauthorized strict rooted atomic fsync dir for %s: %w", target, err)};
    }
    // s2 was taken right after the reopen, so this last look by name catches a parent or file
    // exchanged during the read-back. An empty error from it is the success result.
    return R{true, {}, verifyPinnedParentAndFinal(root, n.dir, parent_status, n.base, *s2)};
  }
  auto back = readPinnedHandleBounded(&*installed, opts.read_bound);
  if (!back)
    return R{true,
             {},
             WriteStepError(WriteStep::Kind::kCheck, "reauthorized strict rooted atomic read final %s: %w",
                            target, back.error())};
  // The bytes found are returned beside the error, so the caller can see what the file holds
  // instead.
  if (*back != data)
    return R{true, std::move(*back),
             staleRootPathError(RootRefusal::Kind::kFileChanged, "renamed final bytes changed")};
  if (Error err = installed->Close()) {
    return R{true, std::move(*back),
             WriteStepError(WriteStep::Kind::kFinishFinal,
                            "reauthorized strict rooted atomic close final %s: %w", target, err)};
  }
  if (Error err = syncPinnedParent(*parent)) {
    return R{true, std::move(*back),
             WriteStepError(WriteStep::Kind::kSyncDir,
                            "reauthorized strict rooted atomic fsync dir for %s: %w", target, err)};
  }
  Error err = verifyPinnedParentAndFinal(root, n.dir, parent_status, n.base, *s2);
  return R{true, std::move(*back), err};
}

// Works on a name that must not exist yet, so there are no old bytes to match and the install step
// itself has to refuse an existing name. The flag follows the same rule as in the replacing
// routine. There is no final mode step: the mode set by fillTemp is the one the file keeps. The
// bytes are read back whatever compare_final_only says.
ReauthorizedWriteResult atomicCreateFileRootStrictReauthorizedObserved(const Root* root,
                                                                       std::string_view name,
                                                                       std::string_view data,
                                                                       const ReauthorizedOptions& opts) {
  using R = ReauthorizedWriteResult;
  if (root == nullptr || !IsLocal(name)) {
    return R{
        false, {}, invalidRootNameError("reauthorized strict rooted atomic create: invalid path %q", name)};
  }
  const LocalName n = SplitLocalName(name);
  const std::string& target = n.clean;
  const RootStrictAtomicOps& ops = opts.ops;

  auto parent = openPinnedParentNoFollow(root, n.dir);
  if (!parent)
    return R{false,
             {},
             WriteStepErrorUnnamed(WriteStep::Kind::kOpenParent, target,
                                   "reauthorized strict rooted atomic create parent: %w", parent.error())};
  auto precorded = parent->Stat();
  if (!precorded)
    return R{false,
             {},
             staleRootPathError(RootRefusal::Kind::kParentChanged, "identify authorized parent",
                                precorded.error())};
  const struct stat parent_status = *precorded;

  // An early answer and not the guarantee: a file can still appear after this look, which the
  // install below has to refuse. Errors other than not-found are refused too, since they leave
  // open whether the name is free.
  if (auto existing = openPinnedFileNoFollow(*parent, n.base, false)) {
    (void)existing->Close();
    return R{
        false, {}, staleRootPathError(RootRefusal::Kind::kFileExists, "authorized final already exists")};
  } else if (!IsNotExist(existing.error())) {
    return R{false,
             {},
             staleRootPathError(RootRefusal::Kind::kFileChanged, "authorize absent final", existing.error())};
  }
  if (opts.hooks.observer) opts.hooks.observer();
  if (Error err = verifyPinnedParent(root, n.dir, parent_status)) return R{false, {}, err};
  // There is no old file to take bits from, so a mode that masks to 0 is an error here: 01000
  // becomes 0 and is refused, 0640 stays 0640.
  const mode_t mode = opts.mode & 0777;
  if (mode == 0) return R{false, {}, Error::New("reauthorized strict rooted atomic create: invalid mode")};

  CreateTempResult created = createPinnedTempFile(*parent, n.base, mode, ops.slot_names);
  if (created.err || created.exhausted) return R{false, {}, CreateErr(created, target)};
  PinnedTemp tmp(*parent, std::move(created.temp));

  auto tmp_status = fillTemp(tmp, data, mode, opts, target);
  if (!tmp_status) return R{false, {}, tmp_status.error()};
  if (Error err = verifyPinnedParent(root, n.dir, parent_status)) return R{false, {}, err};

  InstallResult install = installPinnedTempFileIfAbsent(*parent, tmp.name(), n.base);
  // Both flags are applied before the error is looked at, because an install can have taken effect
  // and still report one. If the temporary name is gone, nothing is left to remove; if it is still
  // there beside an installed file, the cleanup for installed files is used.
  if (install.temp_name_gone) tmp.Release();
  if (install.installed) tmp.MarkInstalled();
  if (install.err)
    return R{install.installed,
             {},
             staleRootPathError(RootRefusal::Kind::kFileChanged, "install absent final", install.err)};
  // The installed file can still carry the temporary name as a second link. It is dropped now,
  // ahead of the read-back, and not when the function returns.
  tmp.Discard();
  SweepStaleTemps(parent->fd(), StrictTempNames(n.base));

  auto created_file = openPinnedFileNoFollow(*parent, n.base, true);
  if (!created_file)
    return R{
        true,
        {},
        staleRootPathError(RootRefusal::Kind::kFileChanged, "reopen created final", created_file.error())};
  auto st = created_file->Stat();
  if (!st || !SameFile(*st, *tmp_status))
    return R{true, {}, staleRootPathError(RootRefusal::Kind::kFileChanged, "created final identity changed")};
  if (opts.hooks.verify_final) {
    if (Error err = opts.hooks.verify_final(*created_file)) {
      return R{true,
               {},
               WriteStepError(WriteStep::Kind::kCheck,
                              "reauthorized strict rooted atomic verify final %s: %w", target, err)};
    }
  }
  if (Error err = ops.sync_file(*created_file)) {
    return R{true,
             {},
             WriteStepError(WriteStep::Kind::kFinishFinal,
                            "reauthorized strict rooted atomic fsync final %s: %w", target, err)};
  }
  if (auto off = created_file->Seek(0, SEEK_SET); !off) {
    return R{true,
             {},
             WriteStepError(WriteStep::Kind::kCheck, "reauthorized strict rooted atomic seek final %s: %w",
                            target, off.error())};
  }
  if (opts.hooks.before_final_read) opts.hooks.before_final_read();
  auto back = readPinnedHandleBounded(&*created_file, opts.read_bound);
  if (!back)
    return R{
        true,
        {},
        staleRootPathError(RootRefusal::Kind::kFileChanged, "created final bytes changed", back.error())};
  if (*back != data)
    return R{true, std::move(*back),
             staleRootPathError(RootRefusal::Kind::kFileChanged, "created final bytes changed")};
  (void)created_file->Close();
  if (Error err = syncPinnedParent(*parent)) {
    return R{true, std::move(*back),
             WriteStepError(WriteStep::Kind::kSyncDir,
                            "reauthorized strict rooted atomic fsync dir for %s: %w", target, err)};
  }
  Error err = verifyPinnedParentAndFinal(root, n.dir, parent_status, n.base, *st);
  return R{true, std::move(*back), err};
}

}  // namespace detail

// Sets neither a mode nor a bound, so the defaults of ReauthorizedOptions decide both, as they do
// for the caller's status and the compare-only flag.
ReauthorizedWriteResult AtomicWriteFileRootStrictReauthorizedObserved(
    const Root* root, std::string_view name, const std::optional<std::string>& authorized,
    std::string_view data, const ReauthorizedHooks& hooks) {
  detail::ReauthorizedOptions opts;
  opts.hooks = hooks;
  opts.ops = detail::defaultRootStrictAtomicOps();
  return detail::atomicWriteFileRootStrictReauthorizedExpected(root, name, authorized, data, opts);
}

ReauthorizedWriteResult AtomicWriteFileRootStrictReauthorizedObservedModeBounded(
    const Root* root, std::string_view name, const std::optional<std::string>& authorized,
    std::string_view data, mode_t mode, int64_t read_bound, const ReauthorizedHooks& hooks) {
  // Checked here because the routine below accepts a bound of zero or less and then takes its
  // other path, reading the file first and comparing afterwards.
  if (read_bound <= 0) {
    return {false, {}, Error::New("reauthorized strict rooted atomic write: invalid read bound")};
  }
  detail::ReauthorizedOptions opts;
  opts.mode = mode;
  opts.read_bound = read_bound;
  opts.hooks = hooks;
  opts.ops = detail::defaultRootStrictAtomicOps();
  return detail::atomicWriteFileRootStrictReauthorizedExpected(root, name, authorized, data, opts);
}

ReauthorizedWriteResult AtomicCreateFileRootStrictReauthorizedObservedBounded(
    const Root* root, std::string_view name, std::string_view data, mode_t mode, int64_t read_bound,
    const ReauthorizedHooks& hooks) {
  // Refused before the root or the name is looked at, so nothing has been opened yet.
  if (read_bound <= 0) {
    return {false, {}, Error::New("reauthorized strict rooted atomic create: invalid read bound")};
  }
  detail::ReauthorizedOptions opts;
  opts.mode = mode;
  opts.read_bound = read_bound;
  opts.hooks = hooks;
  opts.ops = detail::defaultRootStrictAtomicOps();
  return detail::atomicCreateFileRootStrictReauthorizedObserved(root, name, data, opts);
}

}  // namespace kestrune::fileutil
