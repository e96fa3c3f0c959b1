// Strict durable writes, reads and compare-and-replace inside a pinned root: files
// are named by local paths below a Root and never reached through a symbolic link.
// Results carry the commit flag of strict_write.h; interference by another process
// fails with kErrStaleRootAuthority (pinned.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/file.h"
#include "fileutil/pinned.h"
#include "fileutil/root.h"
#include "fileutil/strict_write.h"
#include "fileutil/temp_file.h"

namespace kestrune::fileutil {

// The strict write of AtomicWriteFileStrictState carried out through root: missing
// directories of name are made (0755 or 0700 as for the other writes), the file gets
// the bits perm & 0777.
StrictResult AtomicWriteFileRootStrict(const Root* root, std::string_view name, std::string_view data,
                                       mode_t perm);

// The same up to the rename, without flushing the file again or its directory: for a
// batch whose directories are flushed once with SyncDirRootStrict before anything
// relies on the batch (a journal that records the batch's end only after that).
StrictResult AtomicWriteFileRootStrictUnflushed(const Root* root, std::string_view name, std::string_view data,
                                                mode_t perm);
// AtomicWriteFileRootStrictUnflushed in steps, for a batch of files: Stage makes the
// temporary file, writes data, gives it its mode and starts its write-back without
// waiting for it; Sync waits for it; Commit renames it over name (syncing it first
// if Sync was not called). A batch whose files are all staged, then all synced, then
// committed has the disk take its files at once, where one write after another waits
// for each file's sync in turn (and each rename changes the directory that the next
// sync of a new file writes again). Dropped uncommitted, or once a step failed, the
// temporary file is removed and name is as it was; each step's errors read as the
// one-step write's. A staged write holds three descriptors until it is committed or
// dropped.
class StagedRootWrite {
 public:
  static Result<StagedRootWrite> Stage(const Root* root, std::string_view name, std::string_view data,
                                       mode_t perm);
  StagedRootWrite(StagedRootWrite&&) noexcept;
  StagedRootWrite& operator=(StagedRootWrite&&) noexcept;
  ~StagedRootWrite();

  Error Sync();
  // At most once.
  StrictResult Commit();

  struct State;

 private:
  explicit StagedRootWrite(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Removes the temporary files that strict writers of name which died left beside it
// (those of live writers are locked and stay); a name whose directory is missing is
// nothing to do.
void SweepStrictTempsRoot(const Root* root, std::string_view name);

// Flushes the directory dir ("." for the root itself) below root.
Error SyncDirRootStrict(const Root* root, std::string_view dir);

// Removes name through root and flushes its directory; a missing name is not removed
// and no error.
RemoveResult RemoveFileRootStrict(const Root* root, std::string_view name);

// Reads name below root without following links, then proves the directory chain and
// the file are still the ones read. Every failure after the argument check carries
// kErrStaleRootAuthority, a missing file included.
Result<std::string> ReadFileRootStrictReauthorized(const Root* root, std::string_view name);
// The same for a file of at most limit bytes that must not change size while read.
Result<std::string> ReadFileRootStrictReauthorizedBounded(const Root* root, std::string_view name,
                                                          int64_t limit);

// Result of a reauthorized write: committed means the new file is at the name; the
// final bytes are what was read back from it (zero them after use if secret).
struct ReauthorizedWriteResult {
  bool committed = false;
  std::string final_bytes;
  Error err;
};

using ObserverHook = std::function<void()>;
using FileHook = std::function<Error(File&)>;

struct ReauthorizedHooks {
  // After the current state was authorized, before the parent chain is re-verified.
  ObserverHook observer;
  // After the installed file was flushed and rewound, before it is read back.
  ObserverHook before_final_read;
  // Right after the temporary file is created, before any byte is written.
  FileHook prepare_temporary;
  // After the installed file's identity was compared, before it is flushed.
  FileHook verify_final;
};

// Replaces name only while it still holds authorized (or, when absent, whatever it
// held when read) and the directory chain is unchanged, then proves the new file is
// in place with the new bytes. Mode 0, no read bound.
ReauthorizedWriteResult AtomicWriteFileRootStrictReauthorizedObserved(
    const Root* root, std::string_view name, const std::optional<std::string>& authorized,
    std::string_view data, const ReauthorizedHooks& hooks = {});
// With a mode (0 keeps the current file's bits) and a read bound (must be > 0).
ReauthorizedWriteResult AtomicWriteFileRootStrictReauthorizedObservedModeBounded(
    const Root* root, std::string_view name, const std::optional<std::string>& authorized,
    std::string_view data, mode_t mode, int64_t read_bound, const ReauthorizedHooks& hooks = {});
// Creates name only if it is absent, never replacing what appears there meanwhile.
ReauthorizedWriteResult AtomicCreateFileRootStrictReauthorizedObservedBounded(
    const Root* root, std::string_view name, std::string_view data, mode_t mode, int64_t read_bound,
    const ReauthorizedHooks& hooks = {});

namespace detail {

// The platform steps of the rooted writes, replaceable so tests can fail each one.
struct RootStrictAtomicOps {
  SlotNameSource slot_names;  // empty: the names of StrictTempNames
  std::function<Error(File& file, std::string_view data)> write;
  // renameRootStrict: within the pinned parent.
  std::function<Error(const File& dir, const std::string& from, const std::string& to)> rename;
  std::function<Error(File& tmp, mode_t mode)> prepare_temp_mode;
  std::function<Result<File>(const Root* root, const std::string& name)> open_final;
  std::function<Error(File& final_file, mode_t mode)> apply_final_mode;
  std::function<Error(File& file)> sync_file;
  std::function<Error(const Root* root, const std::string& dir)> sync_dir;
  // Stop once the temporary file is renamed into place; the caller flushes later.
  bool unflushed = false;
};
RootStrictAtomicOps defaultRootStrictAtomicOps();

StrictResult atomicWriteFileRootStrict(const Root* root, std::string_view name, std::string_view data,
                                       mode_t perm, const RootStrictAtomicOps& ops);

// The write's steps up to its sync, the sync, and the rename (the temporary file
// removed when a step fails).
struct RootStage {
  LocalName n;
  File dir;  // the pinned parent
  LockedTemp tmp;
  mode_t mode = 0;
};
Result<RootStage> stageRootStrict(const Root* root, std::string_view name, std::string_view data, mode_t perm,
                                  const RootStrictAtomicOps& ops);
Error syncRootStage(RootStage& stage, const RootStrictAtomicOps& ops);
StrictResult renameRootStage(RootStage& stage, const RootStrictAtomicOps& ops);

Result<std::string> readFileRootStrictReauthorized(const Root* root, std::string_view name,
                                                   const ObserverHook& observer);
// A buffer for a read of n bytes; the read uses its room, so a caller that reads large
// files over and over can hand one in whose pages are already there. Its bytes are
// overwritten by the read.
using ReadBufferFor = std::function<std::string(size_t n)>;
// recorded, when given, receives the status of the file read (its identity for a
// later write authorized by these bytes).
Result<std::string> readFileRootStrictReauthorizedBounded(const Root* root, std::string_view name,
                                                          int64_t limit, const ObserverHook& before_read,
                                                          const ObserverHook& after_read,
                                                          const ReadBufferFor& buffer_for = nullptr,
                                                          struct stat* recorded = nullptr);

struct BoundedRead {
  std::string bytes;
  int64_t size = 0;
  struct stat recorded {};
};
Result<BoundedRead> readPinnedRegularFileBounded(const File& dir, const std::string& base, int64_t limit,
                                                 const ObserverHook& before_read,
                                                 const ReadBufferFor& buffer_for = nullptr);
Error verifyPinnedParentFinalAndSize(const Root* root, std::string_view dir, const struct stat& parent,
                                     const std::string& base, const struct stat& recorded, int64_t size);

struct ReauthorizedOptions {
  mode_t mode = 0;
  int64_t read_bound = 0;
  ReauthorizedHooks hooks;
  RootStrictAtomicOps ops;
  // With a read bound: the installed file is compared with the data piece by piece as
  // it is read back, with the same checks and errors, and final_bytes stays empty. For
  // a caller that only wipes them: a file of tens of megabytes is then not copied whole
  // into fresh memory once more.
  bool compare_final_only = false;
  // With a read bound and authorized bytes: the status of the final file as the caller
  // read those bytes from it. The write then checks only that the name still holds that
  // file, of that size, instead of reading it whole once more before the temporary file
  // is made; its bytes are compared with the authorized ones just before the rename, as
  // always, so a change in between is refused there.
  std::optional<struct stat> authorized_status;
};
ReauthorizedWriteResult atomicWriteFileRootStrictReauthorizedExpected(
    const Root* root, std::string_view name, const std::optional<std::string>& authorized,
    std::string_view data, const ReauthorizedOptions& opts);
ReauthorizedWriteResult atomicCreateFileRootStrictReauthorizedObserved(const Root* root,
                                                                       std::string_view name,
                                                                       std::string_view data,
                                                                       const ReauthorizedOptions& opts);

}  // namespace detail
}  // namespace kestrune::fileutil
