// The archive files of the protected vault on disk: the export written only inside the
// verified directory the person chose, never through a link, with mode exactly 0600
// whatever the umask, replacing an older file only while it still holds what was read;
// the import read the same way, bounded and refusing links and special files. Every
// failure is kErrProtectedKnowledgeUnavailable: the page learns nothing more.
//
//   protectedFileWrite w = writeProtectedExportFile(path, archive);
//   if (!w.result.Committed) ...                 // nothing of the archive is there
//   std::string bytes = TRY(readProtectedImportFile(path));   // the caller wipes them
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/root.h"
#include "fileutil/root_strict.h"

namespace kestrune::desktop {

inline constexpr size_t kMaxProtectedArchiveFileBytes = 100'663'296;  // 96 MiB
inline constexpr std::string_view kProtectedArchiveFileExtension = ".kestrune-protected";

// The hooks' own errors inside the write; callers see kErrProtectedKnowledgeUnavailable.
inline const Error kErrProtectedExportFileUnavailable = Error::New("protected export file is unavailable");
inline const Error kErrProtectedExportPermissionsUnverified =
    Error::New("protected export permissions were not verified");

// The chosen path with ".kestrune-protected" appended unless it already ends so, in
// any letter case. An empty path (a cancelled dialog) stays empty.
std::string protectedExportPathWithExtension(std::string_view chosen);

// The directory that will hold the file, resolved once and pinned.
struct protectedFileParent {
  fileutil::Root root;   // at "/", refusing every link
  std::string name;      // the file relative to "/"
  std::string path;      // the file's full path, its parent resolved
  std::string parent;    // the resolved parent directory
  dev_t dev = 0;
  ino_t ino = 0;
  bool exists = false;   // a regular file stands at path
};

// The parent of path, every link in its own path resolved; the target must be absent
// or a regular file, and the parent reached from "/" without links must be the
// directory examined.
Result<protectedFileParent> openProtectedFileParent(std::string_view path);
// Whether the parent is still that directory, not a link.
bool sameProtectedParent(const protectedFileParent& parent);

struct protectedFileCommitResult {
  bool Committed = false;             // the file now holds the archive
  bool VerificationComplete = false;  // every check after the commit passed
};
struct protectedFileWrite {
  protectedFileCommitResult result;
  Error err;
};

// Writes archive (1 byte to 96 MiB) at path. The observed variant runs observe's
// observer and before_final_read inside the write (its file hooks are this file's
// own), so a test can change the tree between the steps.
protectedFileWrite writeProtectedExportFile(std::string_view path, std::string_view archive);
protectedFileWrite writeProtectedExportFileObserved(std::string_view path, std::string_view archive,
                                                    const fileutil::ReauthorizedHooks& observe);

// The bytes of the regular file at path, at most 96 MiB, read while its parent stayed
// the same directory. observer runs between the read and the last parent check.
Result<std::string> readProtectedImportFile(std::string_view path);
Result<std::string> readProtectedImportFileObserved(std::string_view path, const fileutil::ObserverHook& observer);

}  // namespace kestrune::desktop
