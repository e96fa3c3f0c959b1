// The vault directory and its cross-process lock: the directory made private (0700,
// never a link), and the exclusive flock(2) on "vault.kestrune.lock" opened through
// the vault's pinned root. flock locks belong to the open file, so two vault objects
// of one process exclude each other as two processes do, and a process that dies
// holding the lock loses it with its descriptors. The lock file is never removed.
//
//   TRY(ensurePrivateProtectedVaultDir(dir));
//   auto root = TRY(fileutil::Root::Open(dir, fileutil::RootLinks::kRefuse));
//   protectedVaultLock lock = TRY(lockProtectedVaultFile(root));   // waits without limit
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/file.h"
#include "fileutil/root.h"

namespace kestrune::knowledge::vault {

inline constexpr std::string_view kProtectedVaultLockName = "vault.kestrune.lock";

// Creates dir and missing parents 0700; dir itself must then be a directory and not a
// symbolic link, and is set to 0700. dir is absolute and clean.
Error ensurePrivateProtectedVaultDir(const std::string& dir);

// A held lock: releasing or destroying it unlocks and closes the file.
class protectedVaultLock {
 public:
  protectedVaultLock() = default;
  explicit protectedVaultLock(fileutil::File file) : file_(std::move(file)) {}
  protectedVaultLock(protectedVaultLock&&) noexcept = default;
  protectedVaultLock& operator=(protectedVaultLock&& other) noexcept;
  ~protectedVaultLock() { Release(); }

  bool held() const { return file_.valid(); }
  void Release();

 private:
  fileutil::File file_;
};

// Opens the lock file below root (created 0600, never through a link), sets it to
// 0600, checks through the descriptor that it is a regular file with exactly those
// bits and takes the exclusive lock, waiting as long as the holder keeps it. Errors:
// "protected vault lock open: %w", "protected vault lock permissions: %w",
// "protected vault lock is unsafe", "protected vault lock acquire: %w".
Result<protectedVaultLock> lockProtectedVaultFile(const fileutil::Root& root);

// An exclusive lock of one private file below root: the vault lock and the export
// leases share it. Without wait a lock held elsewhere gives an invalid File and no
// error. The prefix names the errors ("<prefix> open: ...").
Result<fileutil::File> lockPrivateFileBelow(const fileutil::Root& root, std::string_view name, bool wait,
                                            std::string_view prefix);

}  // namespace kestrune::knowledge::vault
