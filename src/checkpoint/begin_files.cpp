// The journal files of a turn-begin transaction. Before the step runs, every journal
// file gets a second link (its backup) and its bytes are read. The step replaces
// files by renames and removes others, so the backups keep the old files intact, and
// putting them back is a rename that needs no free space: a full disk that failed
// the step cannot fail its rollback too. The bytes are the fallback for a file
// system without hard links. Each backup is held while the transaction runs, so a
// store opened meanwhile by another runtime does not sweep it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "checkpoint/holds.h"
#include "checkpoint/store.h"
#include "fileutil/os_error.h"

namespace kestrune::checkpoint {

namespace {

// Links path to backup, replacing a stale backup nobody holds; false when the file
// system refuses.
bool linkBackup(const std::string& path, const std::string& backup) {
  if (::link(path.c_str(), backup.c_str()) == 0) return true;
  if (errno != EEXIST || journalFileHeld(backup) || ::unlink(backup.c_str()) != 0) return false;
  return ::link(path.c_str(), backup.c_str()) == 0;
}

bool sameFileAt(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && fileutil::SameFile(sa, sb);
}

}  // namespace

Result<Store::BeginFiles> Store::captureBeginDiskLocked() {
  BeginFiles files;
  if (dir_.empty()) return files;
  auto capture = [&]() -> Error {
    auto entries = ops_.read_dir(dir_);
    if (!entries) return fileutil::IsNotExist(entries.error()) ? Error() : entries.error();
    for (const auto& entry : *entries) {
      if (!isBeginJournalFile(entry.name)) continue;
      if (entry.is_dir || entry.is_symlink) {
        return SaidError(i18n::text::kErrBeginFileNotRegularFmt, entry.name);
      }
      files.bytes[entry.name] = TRY(ops_.read_file(path(entry.name)));
      std::string backup = path(beginBackupName(entry.name));
      if (!linkBackup(path(entry.name), backup)) continue;
      files.backups[entry.name] = backup;
      if (auto hold = holdJournalFile(backup)) files.holds.push_back(std::move(*hold));
    }
    return {};
  };
  if (Error err = capture()) {
    dropBeginBackups(files);
    return Fail(SaidError(i18n::text::kErrBeginCaptureFmt, err));
  }
  return files;
}

Error Store::restoreBeginDiskLocked(const BeginFiles& files) {
  if (dir_.empty()) return {};
  std::vector<DirEntry> entries;
  if (auto listed = ops_.read_dir(dir_)) {
    entries = std::move(*listed);
  } else if (!fileutil::IsNotExist(listed.error())) {
    return listed.error();
  } else if (files.bytes.empty()) {
    return {};
  }
  std::vector<Error> errs;
  for (const auto& entry : entries) {
    if (!isBeginJournalFile(entry.name) || files.bytes.contains(entry.name)) continue;
    auto removed = ops_.remove_durable(path(entry.name));
    if (removed.err) {
      errs.push_back(SaidError(i18n::text::kErrBeginRemoveFileFmt, entry.name, removed.err));
    } else if (!removed.removed) {
      struct stat st {};
      if (::lstat(path(entry.name).c_str(), &st) == 0) {
        errs.push_back(SaidError(i18n::text::kErrBeginRemoveFileNotCommittedFmt, entry.name));
      }
    }
  }
  for (const auto& [name, bytes] : files.bytes) {
    if (auto backup = files.backups.find(name); backup != files.backups.end()) {
      if (sameFileAt(backup->second, path(name))) continue;  // the step left it alone
      if (ops_.rename_durable(backup->second, path(name)).committed) continue;
    }
    if (Error err = ops_.write_file_strict(path(name), bytes, 0600)) {
      errs.push_back(SaidError(i18n::text::kErrBeginRestoreFileFmt, name, err));
    }
  }
  if (errs.empty()) {
    if (Error err = ops_.sync_dir(dir_)) errs.push_back(SaidError(i18n::text::kErrBeginSyncDirFmt, err));
  }
  return Join(errs);
}

// Removes the backups still there: a second name of a file that has its own name (or
// has been replaced), so nothing of the journal goes with it.
void Store::dropBeginBackups(const BeginFiles& files) {
  for (const auto& [name, backup] : files.backups) (void)::unlink(backup.c_str());
}

}  // namespace kestrune::checkpoint
