/*
 * Takes and probes flock locks on journal files through one shared way of opening them; a hold
 * lasts as long as the returned file stays open.
 */
#include "checkpoint/holds.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "checkpoint/errors.h"
#include "fileutil/os_error.h"

namespace kestrune::checkpoint {
namespace {

Result<fileutil::File> openForHold(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  return fileutil::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

}  // namespace

Result<fileutil::File> holdJournalFile(const std::string& path) {
  auto file = TRY(openForHold(path));
  if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return Fail(SaidRefusal(kErrJournalFileHeld, i18n::text::kErrHoldJournalFileHeldFmt, path));
    return Fail(fileutil::PathError("flock", path, errno));
  }
  return file;
}

bool journalFileHeld(const std::string& path) {
  auto file = openForHold(path);
  // A shared request clashes with an exclusive hold alone.
  return file && ::flock(file->fd(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace kestrune::checkpoint
