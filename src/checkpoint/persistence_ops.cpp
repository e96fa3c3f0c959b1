/*
 * Supplies the file operations the checkpoint store works through, as a table whose entries can be
 * replaced. Appends write in place to a file whose identity is checked first, and sync before they
 * report success. Copies and restores are staged instead: data is written first, then a pair of
 * closures over one shared staged file syncs and commits it. Strict writes, renames and removals
 * are handed to fileutil.
 */
#include "checkpoint/persistence_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/filepath.h"
#include "checkpoint/errors.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "fileutil/root_strict.h"

namespace kestrune::checkpoint {
namespace {

Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir) {
  auto file = fileutil::File::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!file) return Fail(file.error());
  DIR* stream = fdopendir(file->fd());
  if (stream == nullptr) return Fail(fileutil::PathError("fdopendir", dir, errno));
  // The stream owns the descriptor only once fdopendir has succeeded. Releasing it earlier would
  // leak it on failure; not releasing it would close it twice.
  file->Release();
  std::vector<DirEntry> entries;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared before each call; fstatat in the loop may have set it.
  errno = 0;
  while (struct dirent* ent = readdir(stream)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name)};
    unsigned char type = ent->d_type;
    // Some file systems do not report a type. If the lookup fails as well, the entry is kept with
    // both flags false.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(stream), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    entry.is_dir = type == DT_DIR;
    entry.is_symlink = type == DT_LNK;
    entries.push_back(std::move(entry));
    errno = 0;
  }
  // Saved before closedir can overwrite it.
  int read_errno = errno;
  closedir(stream);
  if (read_errno != 0) return Fail(fileutil::PathError("readdirent", dir, read_errno));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  auto file = fileutil::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return Fail(file.error());
  return file->ReadAll();
}

Error RemovePlain(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fileutil::PathError("remove", path, errno);
  return {};
}

// Device and inode tell a replaced file, the size a grown or cut one.
FileMark MarkOf(const struct stat& st) {
  return FileMark{st.st_dev, st.st_ino, st.st_size};
}

// Continues after short writes: if 4 of 10 bytes go in at offset 100, the next call writes the
// other 6 at 104.
Error writeAt(int fd, const std::string& path, std::string_view data, off_t at) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileutil::PathError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Writes data at offset at, provided the file still matches expect. The result holds the file's
// size after the write, so it, and not the old mark, is what the next append must expect.
Result<FileMark> AppendSynced(const std::string& path, const FileMark& expect, off_t at, std::string_view data,
                              off_t reserve) {
  auto file = fileutil::File::Open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return Fail(file.error());
  auto st = file->Stat();
  if (!st) return Fail(st.error());
  if (!S_ISREG(st->st_mode) || !(MarkOf(*st) == expect)) {
    return Fail(SaidError(i18n::text::kErrAppendFileChangedFmt, path));
  }
  // The offset may lie before the end, because reserved zeros follow the last record; past the end
  // it would leave a hole.
  if (at < 0 || at > st->st_size) return Fail(SaidError(i18n::text::kErrAppendOffsetPastEndFmt, path, at));
  const off_t end = at + static_cast<off_t>(data.size());
  if (Error err = writeAt(file->fd(), path, data, at)) return Fail(err);
  // The reserve is written as zeros, not merely allocated: a later record then
  // overwrites blocks the file has, and its sync flushes data alone, where filling
  // allocated but unwritten space, or growing the file, costs a journal commit. It
  // is best effort (a full disk ends it early); the record is written already.
  static const std::string kZeros(size_t{64} << 10, '\0');
  // Only a record that outgrew the file adds a reserve. With size 100, offset 90, 50 bytes and a
  // reserve of 1000, the record ends at 140 and zeros fill up to 1140. The next 50 bytes at 140
  // end at 190, inside the file, and add none.
  for (off_t zeros = end; zeros < end + reserve && end > st->st_size;) {
    const auto n = static_cast<size_t>(std::min<off_t>(end + reserve - zeros, kZeros.size()));
    if (writeAt(file->fd(), path, std::string_view(kZeros).substr(0, n), zeros)) break;
    zeros += static_cast<off_t>(n);
  }
  // The size and the reserved space are part of what fdatasync makes durable.
  if (::fdatasync(file->fd()) != 0) return Fail(fileutil::PathError("fdatasync", path, errno));
  auto after = file->Stat();
  if (!after) return Fail(after.error());
  // Refuses success if the file was cut short while the record was being written.
  if (after->st_size < end) return Fail(SaidError(i18n::text::kErrAppendFileShorterFmt, path));
  // Taken while the descriptor is open, so it describes the file written and not whatever the path
  // names by now.
  FileMark mark = MarkOf(*after);
  if (Error err = file->Close()) return Fail(err);
  return mark;
}

// A copy's file until its commit: removed when dropped uncommitted or when its sync
// fails, so a failed batch leaves only the copies it committed.
struct StagedCopy {
  fileutil::File file;
  std::string path;
  bool synced = false;
  bool kept = false;

  ~StagedCopy() {
    if (kept) return;
    (void)file.Close();
    (void)::unlink(path.c_str());
  }
  Error Sync() {
    // Lets a batch sync ahead and Commit call this again at no cost.
    if (synced) return {};
    Error err = file.valid() ? file.Sync() : SaidError(i18n::text::kErrSyncStagedCopyGoneFmt, path);
    if (!err) err = file.Close();
    if (err) return err;  // the destructor removes it
    synced = true;
    return {};
  }
  fileutil::StrictResult Commit() {
    // A second commit is an error, but the file stays, since kept is already set.
    if (kept) return {false, SaidError(i18n::text::kErrSyncAlreadyCommittedFmt, path)};
    if (Error err = Sync()) return {false, err};
    kept = true;
    return {true, {}};
  }
};

Result<StagedWrite> StageCopy(const std::string& path, std::string_view data, mode_t mode) {
  if (Error err = fileutil::MkdirAllPath(filepath::Dir(path), 0700)) return Fail(err);
  // O_EXCL refuses a path that already exists, so a copy never overwrites a file.
  auto file = fileutil::File::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
  if (!file) return Fail(file.error());
  // Made only after the open succeeded: its destructor unlinks the path, which must not happen to
  // a file that was there before. From here on, an early return cleans up by itself.
  auto staged = std::make_shared<StagedCopy>();
  staged->file = std::move(*file);
  staged->path = path;
  if (Error err = staged->file.WriteAll(data)) return Fail(err);
  // The umask may have taken bits from the mode given to the open.
  if (Error err = staged->file.Chmod(mode & 0777)) return Fail(err);
  // Only a hint: the sync reports what went wrong.
  (void)::sync_file_range(staged->file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  // Both closures own the staged copy, so dropping them uncommitted is what removes the file.
  return StagedWrite{[staged] { return staged->Sync(); }, [staged] { return staged->Commit(); }};
}

Result<StagedWrite> StageRestore(const fileutil::Root* root, std::string_view name, std::string_view data,
                                 mode_t mode) {
  auto staged = fileutil::StagedRootWrite::Stage(root, name, data, mode);
  if (!staged) return Fail(staged.error());
  // Shared for the same reason: the staged write must outlive this call and serve both closures.
  auto held = std::make_shared<fileutil::StagedRootWrite>(std::move(*staged));
  return StagedWrite{[held] { return held->Sync(); }, [held] { return held->Commit(); }};
}

}  // namespace

Result<FileMark> fileMarkOf(const std::string& path) {
  struct stat st {};
  // lstat marks a link itself, not its target.
  if (::lstat(path.c_str(), &st) != 0) return Fail(fileutil::PathError("lstat", path, errno));
  return MarkOf(st);
}

PersistenceOps defaultPersistenceOps() {
  PersistenceOps ops;
  ops.marshal = MarshalCheckpoint;
  ops.read_dir = ReadDirSorted;
  ops.read_file = ReadWholeFile;
  ops.remove = RemovePlain;
  ops.write_file_strict = [](const std::string& path, std::string_view data, mode_t mode) {
    return fileutil::AtomicWriteFileStrict(path, data, mode);
  };
  ops.write_file_strict_state = [](const std::string& path, std::string_view data, mode_t mode) {
    return fileutil::AtomicWriteFileStrictState(path, data, mode);
  };
  // Both staging entries yield the same sync and commit pair, so a caller can sync many files
  // before it commits the first.
  ops.stage_copy = StageCopy;
  ops.append_synced = AppendSynced;
  ops.rename_durable = fileutil::RenameFileStrict;
  ops.remove_durable = fileutil::RemoveFileStrict;
  ops.sync_dir = fileutil::SyncDirStrict;
  ops.restore_write = fileutil::AtomicWriteFileRootStrictUnflushed;
  ops.restore_stage = StageRestore;
  ops.restore_sync_dir = fileutil::SyncDirRootStrict;
  ops.restore_remove = fileutil::RemoveFileRootStrict;
  return ops;
}

}  // namespace kestrune::checkpoint
