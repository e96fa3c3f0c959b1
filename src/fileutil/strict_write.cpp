/*
 * Replaces, renames and removes files so that the outcome survives a crash, and reports whether
 * the change took effect apart from whether an error occurred. A write goes to a locked temporary
 * file beside the target, is flushed, renamed over the target, and followed by a flush of the
 * folder. The steps are called through a StrictAtomicWriteOps table, which the public variants
 * adjust to leave out the folder flush or the sweep of stale temporaries. A result can thus be
 * committed and still carry an error.
 */
#include "fileutil/strict_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/filepath.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "fileutil/temp_file.h"
#include "fileutil/write_step.h"

namespace kestrune::fileutil {
namespace detail {
namespace {

class LockedTempFile final : public strictAtomicFile {
 public:
  explicit LockedTempFile(LockedTemp temp) : temp_(std::move(temp)), name_(temp_.file().Name()) {}
  Error Close() override { return temp_.file().Close(); }
  const std::string& Name() const override { return name_; }
  Error Sync() override { return temp_.file().Sync(); }
  Result<long> Write(std::string_view data) override {
    auto n = temp_.file().Write(data);
    if (!n) return Fail(n.error());
    return static_cast<long>(*n);
  }

 private:
  // Must stay declared before name_, whose initializer reads the name from temp_; members are
  // initialized in order of declaration.
  LockedTemp temp_;
  std::string name_;
};

Result<std::unique_ptr<strictAtomicFile>> CreateTempDefault(const std::string& dir,
                                                            const std::string& pattern) {
  // The last star marks where the varying part goes; a pattern without one is all prefix.
  size_t star = pattern.rfind('*');
  std::string prefix = star == std::string::npos ? pattern : pattern.substr(0, star);
  std::string suffix = star == std::string::npos ? "" : pattern.substr(star + 1);
  auto d = File::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!d) return Fail(d.error());
  auto created = CreateLockedTemp(d->fd(), dir, TempNames(prefix, suffix, ""), 0600);
  if (created.err) return Fail(created.err);
  // Running out of candidate names is reported as EEXIST on the pattern, since no single name is
  // to blame.
  if (created.exhausted) return Fail(PathError("open", filepath::Join(dir, pattern), EEXIST));
  return std::unique_ptr<strictAtomicFile>(new LockedTempFile(std::move(created.temp)));
}

Error ChmodPath(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);
  return {};
}

// Removes a file or an empty directory without asking first which it is. For a missing path both
// calls fail with ENOENT, which is what lets callers recognize it through IsNotExist.
Error RemovePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir of a non-directory says ENOTDIR; otherwise its error is the telling one
  // (a directory that is not empty).
  if (errno != ENOTDIR) err = errno;
  return PathError("remove", path, err);
}

}  // namespace

// Repeats until all data is taken, as a write may accept just a part: if 4 of 10 bytes go out, the
// next round offers the other 6. A count of zero would loop forever and one above the remaining
// size would break remove_prefix, so both end as a short write.
Error writeAllStrict(strictAtomicFile& file, std::string_view data) {
  while (!data.empty()) {
    auto n = file.Write(data);
    if (!n) return n.error();
    if (*n <= 0 || static_cast<size_t>(*n) > data.size()) return kErrShortWrite;
    data.remove_prefix(static_cast<size_t>(*n));
  }
  return {};
}

Error replaceFileStrict(const std::string& source, const std::string& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) return LinkError("rename", source, target, errno);
  return {};
}

Error syncDirStrict(const std::string& dir) {
  auto d = File::Open(dir, O_RDONLY);
  if (!d) return d.error();
  Error sync_err = d->Sync();
  // Closed even when the flush failed; both errors are reported together.
  Error close_err = d->Close();
  return Join({sync_err, close_err});
}

// The first field of the result tells whether this call removed the file. A missing file gives
// false without an error and skips the flush; a failed flush gives true with an error, because the
// file is already gone.
RemoveResult removeFileStrictWith(const std::string& path,
                                  const std::function<Error(const std::string&)>& remove,
                                  const std::function<Error(const std::string&)>& sync_dir) {
  if (Error err = remove(path)) {
    if (IsNotExist(err)) return {false, {}};
    return {false, err};
  }
  if (Error err = sync_dir(filepath::Dir(path))) return {true, err};
  return {true, {}};
}

StrictAtomicWriteOps defaultStrictAtomicWriteOps() {
  StrictAtomicWriteOps ops;
  ops.mkdir_all = MkdirAllPath;
  ops.create_temp = CreateTempDefault;
  ops.chmod = ChmodPath;
  ops.remove = RemovePath;
  ops.replace = replaceFileStrict;
  // The write prefers this entry to replace whenever it is set, so overriding replace alone in
  // this table does not change a write.
  ops.replace_reporting_commit = [](const std::string& source, const std::string& target) {
    Error err = replaceFileStrict(source, target);
    return StrictResult{!err, err};
  };
  ops.sync_dir = syncDirStrict;
  return ops;
}

// The order of steps carries the guarantee: content and mode are complete and flushed before the
// rename makes them visible. Until then a failure leaves the target as it was and tries to remove
// the temporary file.
StrictResult atomicWriteFileStrictState(const std::string& path, std::string_view data, mode_t perm,
                                        const StrictAtomicWriteOps& ops) {
  const std::string dir = filepath::Dir(path);
  // A file that group or others may use gets a folder they can enter: 0644 & 077 is 044, hence
  // 0755. For 0600 the result is 0, hence 0700.
  mode_t dir_mode = (perm & 077) != 0 ? 0755 : 0700;
  if (Error err = ops.mkdir_all(dir, dir_mode)) {
    return {false, WriteStepError(WriteStep::Kind::kCreateDir, "strict atomic create dir for %s: %w", path, err)};
  }
  const std::string base = filepath::Base(path);
  // Made in the target's own folder, which keeps the rename within that folder and lets one folder
  // flush cover it.
  auto created = ops.create_temp(dir, base + std::string(kStrictTempInfix) + "*");
  if (!created) return {false, WriteStepError(WriteStep::Kind::kCreateTemp, "strict atomic create tmp for %s: %w", path, created.error())};
  std::unique_ptr<strictAtomicFile> tmp = std::move(*created);
  const std::string tmp_name = tmp->Name();
  bool closed = false;
  bool committed = false;
  // Errors in here are dropped so that the caller sees the one that stopped the write. After a
  // commit nothing is removed, as the temporary name has become the target.
  auto cleanup = [&] {
    if (!closed) (void)tmp->Close();
    if (!committed) (void)ops.remove(tmp_name);
  };

  if (Error err = writeAllStrict(*tmp, data)) {
    cleanup();
    return {false, WriteStepError(WriteStep::Kind::kWriteTemp, "strict atomic write tmp for %s: %w", path, err)};
  }
  // Comes before the flush so the mode is flushed with the data, and before the rename so the
  // target does not appear with the temporary file's 0600.
  if (Error err = ops.chmod(tmp_name, perm)) {
    cleanup();
    return {false, WriteStepError(WriteStep::Kind::kChmodTemp, "strict atomic chmod tmp for %s: %w", path, err)};
  }
  // Without this flush, a crash after the rename could leave the target's name on content that had
  // not reached the disk.
  if (Error err = tmp->Sync()) {
    cleanup();
    return {false, WriteStepError(WriteStep::Kind::kSyncTemp, "strict atomic fsync tmp for %s: %w", path, err)};
  }
  // Set before the call, so that cleanup does not close a second time when Close reports an error.
  closed = true;
  if (Error err = tmp->Close()) {
    cleanup();
    return {false, WriteStepError(WriteStep::Kind::kCloseTemp, "strict atomic close tmp for %s: %w", path, err)};
  }
  StrictResult renamed;
  if (ops.replace_reporting_commit) {
    renamed = ops.replace_reporting_commit(tmp_name, path);
  } else {
    renamed.err = ops.replace(tmp_name, path);
    renamed.committed = !renamed.err;
  }
  // Taken from the replace step rather than from the absence of an error, as that step may report
  // both a commit and an error.
  committed = renamed.committed;
  if (renamed.err) {
    cleanup();
    return {committed, WriteStepError(WriteStep::Kind::kReplace, "strict atomic replace %s: %w", path, renamed.err)};
  }
  tmp.reset();  // the name now is the target's; its lock can go
  if (ops.sweep) SweepStaleTempsIn(dir, StrictTempNames(base));
  // The new content is already in place here, so the result says committed even though the rename
  // may not outlast a crash.
  if (Error err = ops.sync_dir(dir)) return {true, WriteStepError(WriteStep::Kind::kSyncDir, "strict atomic fsync dir for %s: %w", path, err)};
  return {true, {}};
}

// Accepts the prefix followed by two lowercase hex digits from "00" to "0f". "0a" gives 0 * 16 +
// 10 = 10 and passes; "10" gives 16 and is refused, as are "0A" and "a".
bool isOwnedStrictDeleteTombstone(std::string_view name) {
  if (!name.starts_with(kDeleteTombstonePrefix)) return false;
  std::string_view rest = name.substr(kDeleteTombstonePrefix.size());
  if (rest.size() != 2) return false;
  unsigned value = 0;
  for (char c : rest) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    value = value * 16 + digit;
  }
  return value <= 15;
}

Error scavengeStrictDeleteTombstonesWith(
    const std::string& dir, const std::function<Result<std::vector<DirEntryInfo>>(const std::string&)>& list,
    const std::function<Error(const std::string&)>& remove) {
  auto entries = list(dir);
  if (!entries) {
    if (IsNotExist(entries.error())) return {};
    return entries.error();
  }
  std::vector<Error> errs;
  for (const DirEntryInfo& e : *entries) {
    if (e.is_dir || !isOwnedStrictDeleteTombstone(e.name)) continue;
    // An entry that vanished since the listing counts as removed. Other failures are collected, so
    // one stubborn entry does not keep the rest from being tried.
    if (Error err = remove(filepath::Join(dir, e.name)); err && !IsNotExist(err)) {
      errs.push_back(WriteStepError(WriteStep::Kind::kRemoveTombstone,
                                    "remove strict delete tombstone %s: %w", e.name, err));
    }
  }
  return Join(errs);
}

}  // namespace detail

StrictResult AtomicWriteFileStrictState(const std::string& path, std::string_view data, mode_t perm) {
  return detail::atomicWriteFileStrictState(path, data, perm, detail::defaultStrictAtomicWriteOps());
}

// Drops the committed flag: with an error from here a caller cannot tell an untouched target from
// a replaced one whose folder flush failed.
Error AtomicWriteFileStrict(const std::string& path, std::string_view data, mode_t perm) {
  return AtomicWriteFileStrictState(path, data, perm).err;
}

// Replaces an existing new_path, unlike RenameNoReplaceDurable. An error with committed true means
// the rename happened and the folder flush failed.
StrictResult RenameFileStrict(const std::string& old_path, const std::string& new_path) {
  std::string old_dir = filepath::Clean(filepath::Dir(old_path));
  if (old_dir != filepath::Clean(filepath::Dir(new_path))) {
    return {false, Errorf("strict rename requires sibling paths: %q -> %q", old_path, new_path)};
  }
  if (Error err = detail::replaceFileStrict(old_path, new_path)) return {false, err};
  if (Error err = detail::syncDirStrict(old_dir)) return {true, err};
  return {true, {}};
}

RemoveResult RemoveFileStrict(const std::string& path) {
  return detail::removeFileStrictWith(
      path, [](const std::string& p) { return detail::RemovePath(p); }, detail::syncDirStrict);
}

// The temporary file is still flushed before the rename; just the folder flush is left out. A
// caller that writes many files into one folder can call SyncDirStrict once at the end.
StrictResult AtomicWriteFileStrictUnflushed(const std::string& path, std::string_view data, mode_t perm) {
  detail::StrictAtomicWriteOps ops = detail::defaultStrictAtomicWriteOps();
  ops.sync_dir = [](const std::string&) { return Error(); };
  return detail::atomicWriteFileStrictState(path, data, perm, ops);
}

StrictResult AtomicWriteFileStrictUnflushedUnswept(const std::string& path, std::string_view data, mode_t perm) {
  detail::StrictAtomicWriteOps ops = detail::defaultStrictAtomicWriteOps();
  ops.sync_dir = [](const std::string&) { return Error(); };
  ops.sweep = false;
  return detail::atomicWriteFileStrictState(path, data, perm, ops);
}

Error SyncDirStrict(const std::string& dir) {
  return detail::syncDirStrict(filepath::Clean(dir.empty() ? "." : dir));
}

Error ScavengeStrictDeleteTombstones(const std::string& dir) {
  return detail::scavengeStrictDeleteTombstonesWith(dir, ListDirEntries, detail::RemovePath);
}

Result<std::vector<DirEntryInfo>> ListDirEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(PathError("open", dir, errno));
  std::vector<DirEntryInfo> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // errno must be zero before the call to tell them apart.
    errno = 0;
    const struct dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    // Some filesystems do not fill in the type, so it is looked up. A link to a directory does not
    // count as one, and neither does an entry whose lookup fails.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st{};
      is_dir = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
  }
  // Read before closedir, which may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("read", dir, err));
  return out;
}

}  // namespace kestrune::fileutil
