// Strict durable writes for stores whose recovery must know whether a change reached
// the file system. Nothing retries or falls back to copying, each step fails with its
// own message, and every change of a name reports a commit flag beside its error:
//   no error            the change took effect and the directory was flushed;
//   error, !committed   the target is as it was before the call;
//   error, committed    the change is visible but a later flush failed, so it may not
//                       survive a crash: indeterminate, never roll back on it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::fileutil {

// io.ErrShortWrite.
inline const Error kErrShortWrite = Error::New("short write");

struct StrictResult {
  bool committed = false;
  Error err;
};

struct RemoveResult {
  bool removed = false;
  Error err;
};

// Writes data to the temporary file "<base>.tmp-*" beside path, sets perm, syncs it,
// renames it over path and syncs the directory.
StrictResult AtomicWriteFileStrictState(const std::string& path, std::string_view data, mode_t perm);
Error AtomicWriteFileStrict(const std::string& path, std::string_view data, mode_t perm);
// The same without the directory flush: for a batch of files whose names become
// durable together with one later flush of their directory (a journal that writes
// its record, with its own flush, only after all of them).
StrictResult AtomicWriteFileStrictUnflushed(const std::string& path, std::string_view data, mode_t perm);
// The same, and the write does not try the target's temporary names for what dead
// writers left beside it: for a directory whose owner removes those by listing it
// whole (SweepStaleTempsByName) when it starts, where trying kTempSlots names after
// every write would cost more than the write.
StrictResult AtomicWriteFileStrictUnflushedUnswept(const std::string& path, std::string_view data, mode_t perm);

// Renames within one directory and syncs it. Errors are the platform's, unwrapped.
StrictResult RenameFileStrict(const std::string& old_path, const std::string& new_path);

// Removes path and syncs its directory; a missing file is not removed and no error.
RemoveResult RemoveFileStrict(const std::string& path);

// Flushes a directory ("" means ".").
Error SyncDirStrict(const std::string& dir);

// Removes delete tombstones (".kestrune.deleted-00" to "-0f") from dir; a missing dir
// is no error, every failure is collected and the scan goes on.
Error ScavengeStrictDeleteTombstones(const std::string& dir);

// One entry of a directory: its name, and whether it is a directory itself (not a link
// to one).
struct DirEntryInfo {
  std::string name;
  bool is_dir = false;
};
// The entries of dir but "." and "..", in the order the listing gives them, each
// typed by what the listing tells or else by a look at the entry. A failure to open
// or to read the directory is a PathError ("open <dir>: ...", "read <dir>: ...").
Result<std::vector<DirEntryInfo>> ListDirEntries(const std::string& dir);

namespace detail {

// What the strict write needs of its open temporary file.
class strictAtomicFile {
 public:
  virtual ~strictAtomicFile() = default;
  virtual Error Close() = 0;
  virtual const std::string& Name() const = 0;
  virtual Error Sync() = 0;
  // One write; the number of bytes taken.
  virtual Result<long> Write(std::string_view data) = 0;
};

struct StrictAtomicWriteOps {
  std::function<Error(const std::string& path, mode_t mode)> mkdir_all;
  std::function<Result<std::unique_ptr<strictAtomicFile>>(const std::string& dir, const std::string& pattern)>
      create_temp;
  std::function<Error(const std::string& path, mode_t mode)> chmod;
  std::function<Error(const std::string& path)> remove;
  std::function<Error(const std::string& source, const std::string& target)> replace;
  // Used instead of replace when present.
  std::function<StrictResult(const std::string& source, const std::string& target)> replace_reporting_commit;
  std::function<Error(const std::string& dir)> sync_dir;
  // Whether a write ends by removing dead writers' leftovers in the target's slots.
  bool sweep = true;
};

StrictAtomicWriteOps defaultStrictAtomicWriteOps();
StrictResult atomicWriteFileStrictState(const std::string& path, std::string_view data, mode_t perm,
                                        const StrictAtomicWriteOps& ops);

Error writeAllStrict(strictAtomicFile& file, std::string_view data);

Error replaceFileStrict(const std::string& source, const std::string& target);
Error syncDirStrict(const std::string& dir);
RemoveResult removeFileStrictWith(const std::string& path,
                                  const std::function<Error(const std::string&)>& remove,
                                  const std::function<Error(const std::string&)>& sync_dir);

bool isOwnedStrictDeleteTombstone(std::string_view name);

using fileutil::DirEntryInfo;
Error scavengeStrictDeleteTombstonesWith(
    const std::string& dir, const std::function<Result<std::vector<DirEntryInfo>>(const std::string&)>& list,
    const std::function<Error(const std::string&)>& remove);

inline constexpr std::string_view kStrictTempInfix = ".tmp-";
inline constexpr std::string_view kDeleteTombstonePrefix = ".kestrune.deleted-";

}  // namespace detail
}  // namespace kestrune::fileutil
