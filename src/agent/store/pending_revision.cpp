/*
 * Prepares the sidecar's next bytes on a worker while the caller writes the transcript, then puts
 * them in place from Commit. The constructor takes the in-process lock, then the file lock, and
 * the worker fills prepared_; Commit and the destructor join the worker before they touch it. When
 * no temporary file could be prepared, prepared_ stays empty and Commit falls back to the plain
 * record.
 */
#include "agent/store/pending_revision.h"

#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "agent/store/session_store_files.h"
#include "agent/store/session_store_io.h"

namespace kestrune::agent {

void applyContentRevision(BranchMeta& meta, int64_t base_revision, std::string_view digest) {
  // A sidecar at 3 with base 5 becomes 6, and one at 7 with base 5 becomes 8, so the revision
  // rises past both.
  meta.revision = std::max(meta.revision, base_revision) + 1;
  meta.content_digest = digestString(digest);
  meta.writer_id = sessionWriterID();
}

namespace detail {

PendingRevision::PendingRevision(std::string path, int64_t base_revision, PendingDigest& digest)
    : path_(std::move(path)), base_(base_revision), digest_(digest) {
  const std::string meta_path = BranchMetaPath(path_);
  if (makeParentDir(meta_path)) return;
  in_process_ = lockSessionSavePath(meta_path);
  auto file_lock = lockSessionFile(meta_path);
  if (!file_lock) {
    release();
    return;
  }
  file_lock_ = std::move(*file_lock);
  try {
    worker_ = std::jthread([this, meta_path] {
      auto bytes = changedBranchMetaBytesUnlocked(
          path_, [this](BranchMeta& meta) { applyContentRevision(meta, base_, digest_.Get()); });
      if (!bytes) return;
      if (auto prepared = fileutil::PreparedAtomicWrite::Prepare(meta_path, *bytes, 0600)) {
        prepared_ = std::move(*prepared);
      }
    });
  } catch (const std::system_error&) {
    release();  // no thread to be had: Commit records the plain way
  }
}

PendingRevision::~PendingRevision() {
  if (worker_.joinable()) worker_.join();
  prepared_.reset();  // an uncommitted temporary file is removed under the lock
  release();
}

void PendingRevision::release() {
  file_lock_.reset();
  if (in_process_.owns_lock()) in_process_.unlock();
}

Result<int64_t> PendingRevision::Commit() {
  if (worker_.joinable()) worker_.join();
  if (!prepared_) {
    release();
    return recordSessionContentRevision(path_, base_, digest_.Get());
  }
  Error err = prepared_->Commit();
  prepared_.reset();
  // Reread while the locks are still held, so another writer that takes them cannot slip its
  // revision in first.
  auto reread = err ? Result<LoadedBranchMeta>(Fail(err)) : LoadBranchMeta(path_);
  release();
  if (!reread) return Fail(reread.error());
  if (reread->found && reread->meta.revision > 0) return reread->meta.revision;
  return base_;
}

}  // namespace detail
}  // namespace kestrune::agent
