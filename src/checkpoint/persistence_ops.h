// The file operations of the checkpoint store, as a record of replaceable functions
// so tests can fail or crash any single step; the defaults are the plain and strict
// durable operations of fileutil.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "checkpoint/records.h"
#include "fileutil/root.h"
#include "fileutil/strict_write.h"

namespace kestrune::checkpoint {

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
};

// Which file a path names and how long it is: an append goes only to the file its
// writer last left, unchanged since.
struct FileMark {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  bool operator==(const FileMark&) const = default;
};
Result<FileMark> fileMarkOf(const std::string& path);

// A staged write, whose bytes are written but not yet synced: sync waits for them
// (a failure removes them), commit puts the file in place, syncing it first unless
// sync did, at most once. A batch syncs all its files before it commits the first.
// Dropped uncommitted, what the stage made is removed.
struct StagedWrite {
  std::function<Error()> sync;
  std::function<fileutil::StrictResult()> commit;
};

// How many files a batch stages before it commits them: enough for their syncs to
// overlap, few enough that a large rewind keeps a bounded number of descriptors.
inline constexpr size_t kStagedWriteBatch = 32;

struct PersistenceOps {
  std::function<Result<std::string>(const Checkpoint&)> marshal;
  // Sorted by name; a missing directory fails with an error fileutil::IsNotExist knows.
  std::function<Result<std::vector<DirEntry>>(const std::string& dir)> read_dir;
  std::function<Result<std::string>(const std::string& path)> read_file;
  std::function<Error(const std::string& path)> remove;
  std::function<Error(const std::string& path, std::string_view data, mode_t mode)> write_file_strict;
  std::function<fileutil::StrictResult(const std::string& path, std::string_view data, mode_t mode)>
      write_file_strict_state;
  // A new file at path (never one that exists), written and its write-back started;
  // it is there from the stage on, and kept once committed. Its name is made durable
  // by a later flush of its directory. For the copies a rewind keeps, in batches.
  std::function<Result<StagedWrite>(const std::string& path, std::string_view data, mode_t mode)> stage_copy;
  // Writes data at offset at of the file at path (its end, or the start of the zeros
  // that an earlier write reserved past it) and syncs it, provided the file is still
  // the one expect describes; gives the file's new mark. With reserve, a write that
  // grows the file also writes that many zeros past its data, so that the next
  // writes overwrite space the file already has instead of growing it (the file then
  // ends in zeros, which a turn file's tail reads as its end).
  std::function<Result<FileMark>(const std::string& path, const FileMark& expect, off_t at,
                                 std::string_view data, off_t reserve)>
      append_synced;
  std::function<fileutil::StrictResult(const std::string& from, const std::string& to)> rename_durable;
  std::function<fileutil::RemoveResult(const std::string& path)> remove_durable;
  std::function<Error(const std::string& dir)> sync_dir;
  // Workspace files, always below the pinned workspace root. A write is in place
  // once it returns but durable only after restore_sync_dir of its directory, so a
  // rewind flushes each directory once, however many of its files it wrote.
  std::function<fileutil::StrictResult(const fileutil::Root* root, std::string_view name,
                                       std::string_view data, mode_t mode)>
      restore_write;
  // restore_write in two steps (fileutil::StagedRootWrite): the name changes at the
  // commit, and a rewind stages a batch of files before it commits any.
  std::function<Result<StagedWrite>(const fileutil::Root* root, std::string_view name, std::string_view data,
                                    mode_t mode)>
      restore_stage;
  std::function<Error(const fileutil::Root* root, std::string_view dir)> restore_sync_dir;
  std::function<fileutil::RemoveResult(const fileutil::Root* root, std::string_view name)> restore_remove;
};

PersistenceOps defaultPersistenceOps();

}  // namespace kestrune::checkpoint
