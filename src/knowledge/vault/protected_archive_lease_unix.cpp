/*
 * Takes, hands over and gives up the lock file that marks an export as running. Acquiring locks
 * the file and pairs it with a duplicate of the vault directory's descriptor, which a later
 * release uses to unlink the name. A valid file_ is what counts as holding the lease, so a second
 * release does nothing.
 */
#include "knowledge/vault/protected_archive_lease_unix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "knowledge/ids.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_vault_lock_unix.h"

namespace kestrune::knowledge::vault {

std::string protectedArchiveLeaseName(std::string_view operation_id) {
  return std::string(kProtectedArchiveLeasePrefix) + std::string(operation_id) + ".lock";
}

protectedArchiveLease& protectedArchiveLease::operator=(protectedArchiveLease&& other) noexcept {
  if (this != &other) {
    // Lets go of the lease held here, keeping its file, before the other one moves in.
    Release(false);
    dir_ = std::move(other.dir_);
    file_ = std::move(other.file_);
    name_ = std::move(other.name_);
  }
  return *this;
}

void protectedArchiveLease::Release(bool remove) {
  if (!file_.valid()) return;
  // Deleted while still locked, so no other process can lock the old file and
  // believe it holds the lease while a new one is made under the same name.
  if (remove && dir_.valid()) (void)::unlinkat(dir_.fd(), name_.c_str(), 0);
  (void)::flock(file_.fd(), LOCK_UN);
  (void)file_.Close();
  (void)dir_.Close();
}

Result<protectedArchiveLease> acquireProtectedArchiveLease(const fileutil::Root& root,
                                                           std::string_view operation_id, bool wait) {
  // Checked first, because the id becomes part of a file name.
  if (validateIdentifier(operation_id)) return Fail(kErrProtectedExportReceiptInvalid);
  const std::string name = protectedArchiveLeaseName(operation_id);
  fileutil::File file = TRY(lockPrivateFileBelow(root, name, wait, "protected archive lease"));
  if (!file.valid()) return protectedArchiveLease{};
  // The lease gets a directory descriptor of its own, so the deletion does not depend on root
  // staying open.
  const int dir_fd = ::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0);
  fileutil::File dir(dir_fd, root.Name());
  return protectedArchiveLease(std::move(dir), std::move(file), name);
}

}  // namespace kestrune::knowledge::vault
