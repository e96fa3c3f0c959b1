// Private state files of the settings (the appearance journal and receipts, the
// change audit, settings snapshots) and the reading of the user settings file. A
// private file is a regular file with permission bits exactly 0600 in a real
// directory with bits exactly 0700; it is read without following a link at its
// name, judged by its open descriptor, and replaced whole, atomically. Whatever
// stands at the path that is not such a file (a link, a pipe, a directory) is refused
// and left as it is, so this state is never read from or written to a place another
// user or a link redirects. Ownership is not examined.
//
//   TRY(WriteDesktopAppearancePrivateFile(journal, bytes));   // tightens the folder
//   std::string back = TRY(ReadDesktopAppearancePrivateFile(journal));
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::desktop {

inline const Error kErrUnsafeAppearanceFile = Error::New("unsafe appearance file");
inline const Error kErrUnsafeAppearanceStorageDirectory = Error::New("unsafe appearance storage directory");

// The whole file, opened without following a link at its name and without blocking
// on a pipe; a missing file or a link gives the open's own error, anything but a
// regular file (and with owner_only anything but bits 0600) kErrUnsafeAppearanceFile.
Result<std::string> ReadDesktopAppearanceUnixFile(const std::string& path, bool owner_only);
// The read with owner_only set: the journal, receipts, audit and snapshot documents.
Result<std::string> ReadDesktopAppearancePrivateFile(const std::string& path);
// The read with owner_only clear: the user settings file, which may have any bits.
Result<std::string> ReadDesktopAppearanceConfigFile(const std::string& path);

// Creates the parent directory of path (and missing ancestors) with 0700 when it is
// missing, tightens an existing one to 0700, then checks it. A link or a non-directory
// there is kErrUnsafeAppearanceStorageDirectory; creation and chmod errors come back
// unchanged. This also tightens the configuration home, where the appearance files live.
Error SecureDesktopAppearanceJournalDir(const std::string& path);
// The check alone, changing nothing: the parent of path is a real directory with 0700.
Error ValidateDesktopAppearanceStorageDirectory(const std::string& path);

// Secures the directory and replaces path atomically by a 0600 file holding data. A
// link or non-regular file at path is kErrUnsafeAppearanceFile and nothing changes.
Error WriteDesktopAppearancePrivateFile(const std::string& path, std::string_view data);
// Secures the directory and removes path; a missing file is success, a link or a
// non-regular file kErrUnsafeAppearanceFile (and it stays).
Error RemoveDesktopAppearanceFile(const std::string& path);

}  // namespace kestrune::desktop
