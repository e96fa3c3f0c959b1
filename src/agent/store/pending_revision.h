// The sidecar's record of a save's new revision, made ready while the transcript is
// written: the sidecar's locks are taken, and its next bytes written and synced to a
// temporary file beside it on a worker, so that the sync of the sidecar overlaps
// the transcript's instead of following it. Only once the transcript is committed
// does Commit put the sidecar in place; a save that fails before drops the
// temporary file and leaves the sidecar as it was. A sidecar that is missing or
// does not decode is left to the plain record, which creates or rebuilds it.
//
//   detail::PendingRevision record(path, base, digest);   // before the transcript write
//   ... write the transcript ...
//   int64_t revision = TRY(record.Commit());
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/store/pending_digest.h"
#include "agent/store/session_lock.h"
#include "base/error.h"
#include "fileutil/atomic_write.h"

namespace kestrune::agent {

struct BranchMeta;

// The change a save makes to the sidecar: revision max(its value, base) + 1, the
// digest (raw bytes) in hex and this process's writer id.
void applyContentRevision(BranchMeta& meta, int64_t base_revision, std::string_view digest);

namespace detail {

class PendingRevision {
 public:
  // Holds the sidecar's locks until Commit or destruction; digest is waited for on
  // the worker, and must outlive the object.
  PendingRevision(std::string path, int64_t base_revision, PendingDigest& digest);
  ~PendingRevision();
  PendingRevision(const PendingRevision&) = delete;
  PendingRevision& operator=(const PendingRevision&) = delete;

  // After the transcript is committed, once: the new revision, as
  // recordSessionContentRevision gives it.
  Result<int64_t> Commit();

 private:
  void release();

  std::string path_;
  int64_t base_;
  PendingDigest& digest_;
  std::unique_lock<std::mutex> in_process_;
  std::optional<SessionFileLock> file_lock_;
  std::optional<fileutil::PreparedAtomicWrite> prepared_;
  std::jthread worker_;
};

}  // namespace detail
}  // namespace kestrune::agent
