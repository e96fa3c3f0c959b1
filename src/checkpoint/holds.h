// Holds on journal files: a transaction that moves journal files aside keeps an
// advisory lock on each of them for as long as it runs, so a second store opened on
// the same session (another runtime, another process) tells the files of a live
// transaction from what a crashed one left and leaves the live ones alone. The lock
// is an flock on the file itself, which follows it through renames and ends with the
// holder, however it dies.
#pragma once

#include <string>

#include "base/error.h"
#include "fileutil/file.h"

namespace kestrune::checkpoint {

// Another holder has the file.
inline const Error kErrJournalFileHeld = Error::New("journal file is held by a live transaction");

// An exclusive hold on the regular file at path, not following a link; fails at once
// with kErrJournalFileHeld when another holder has it.
Result<fileutil::File> holdJournalFile(const std::string& path);

// Whether another holder has the file at path; false when it is missing.
bool journalFileHeld(const std::string& path);

}  // namespace kestrune::checkpoint
