#include "fileutil/atomic_write_at.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fileutil/os_error.h"
#include "fileutil/temp_file.h"
#include "fileutil/write_step.h"

namespace kestrune::fileutil {
namespace {

// The new file's mode and owner taken from the one it replaces. The owner is kept
// only where the process may give it (root, or the same owner); elsewhere it stays
// the writer's, as any editor's save would leave it.
Error copyModeAndOwner(File& tmp, const struct stat& like) {
  if (::fchown(tmp.fd(), like.st_uid, like.st_gid) != 0 && errno != EPERM) {
    return PathError("chown", tmp.Name(), errno);
  }
  return tmp.Chmod(like.st_mode & 07777);
}

Error writeSynced(File& tmp, std::string_view data, const struct stat* like) {
  TRY(tmp.WriteAll(data));
  if (like != nullptr) TRY(copyModeAndOwner(tmp, *like));
  TRY(tmp.Sync());
  return tmp.Close();
}

}  // namespace

Error AtomicWriteFileAt(const File& dir, const std::string& base, std::string_view data,
                        const struct stat* like, mode_t create_mode) {
  const detail::TempNames names = detail::AtomicTempNames(base);
  auto created = detail::CreateLockedTemp(dir.fd(), dir.Name(), names, like != nullptr ? 0600 : create_mode);
  if (created.err || created.exhausted) {
    Error cause = created.err ? created.err : PathError("open", dir.Name() + "/.atomic-*.tmp", EEXIST);
    return WriteStepError(WriteStep::Kind::kCreateTemp, "create tmp for %s: %w", base, cause);
  }
  detail::LockedTemp& tmp = created.temp;
  if (Error err = writeSynced(tmp.file(), data, like)) {
    (void)tmp.file().Close();
    (void)::unlinkat(dir.fd(), tmp.name().c_str(), 0);
    return WriteStepError(WriteStep::Kind::kWriteTemp, "write tmp for %s: %w", base, err);
  }
  if (::renameat(dir.fd(), tmp.name().c_str(), dir.fd(), base.c_str()) != 0) {
    Error err = LinkError("rename", tmp.name(), base, errno);
    (void)::unlinkat(dir.fd(), tmp.name().c_str(), 0);
    return err;
  }
  tmp.Unlock();
  detail::SweepStaleTemps(dir.fd(), names);
  // The rename is durable only once the directory is.
  if (::fsync(dir.fd()) != 0) return PathError("sync", dir.Name(), errno);
  return {};
}

}  // namespace kestrune::fileutil
