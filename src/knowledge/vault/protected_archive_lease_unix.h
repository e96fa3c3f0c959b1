// The lease of one unfinished export: an exclusive flock(2) on the empty file
// ".archive-export-lease-<operation id>.lock" in the vault directory, held by the
// exporting vault object from its first phase to its finalisation. The system drops
// the lock when the holder's process ends, so a pending export journal whose lease
// anyone can take belongs to a process that is gone. A lease conflicts even with
// another open of the same file in the same process.
//
//   protectedArchiveLease lease = TRY(acquireProtectedArchiveLease(root, op_id, false));
//   if (!lease.taken()) ...            // the export is still running elsewhere
//   lease.Release(/*remove=*/true);
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/file.h"
#include "fileutil/root.h"

namespace kestrune::knowledge::vault {

inline constexpr std::string_view kProtectedArchiveLeasePrefix = ".archive-export-lease-";

std::string protectedArchiveLeaseName(std::string_view operation_id);

class protectedArchiveLease {
 public:
  protectedArchiveLease() = default;
  protectedArchiveLease(fileutil::File dir, fileutil::File file, std::string name)
      : dir_(std::move(dir)), file_(std::move(file)), name_(std::move(name)) {}
  protectedArchiveLease(protectedArchiveLease&&) noexcept = default;
  protectedArchiveLease& operator=(protectedArchiveLease&& other) noexcept;
  // Destroying a held lease releases it and keeps its file.
  ~protectedArchiveLease() { Release(false); }

  bool taken() const { return file_.valid(); }
  // Unlocks and closes; with remove the lease file is deleted too (a failed deletion
  // is ignored: the next open takes the stale file over).
  void Release(bool remove);

 private:
  fileutil::File dir_;  // the vault directory, for the deletion
  fileutil::File file_;
  std::string name_;
};

// Opens (creating 0600) and locks the lease of operation_id below root; without wait
// a lease held elsewhere comes back not taken and without error. Errors: "protected
// knowledge export receipt is invalid" for an id the store would refuse, "protected
// archive lease open: %w", "protected archive lease permissions: %w", "protected
// archive lease is unsafe", "protected archive lease acquire: %w".
Result<protectedArchiveLease> acquireProtectedArchiveLease(const fileutil::Root& root,
                                                           std::string_view operation_id, bool wait);

}  // namespace kestrune::knowledge::vault
