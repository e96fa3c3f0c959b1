// How a path the page names is confined to a workspace. The text is cleaned and must
// stay below the base; then the path is opened with its links followed, from a
// handle on the base, and the real place of what was opened must lie below the
// base's real place. Callers go on with that handle, so what was judged is what is
// read: a link inside a cloned repository that points out of it is refused, while
// links that stay inside (or lead back inside) work.
//
//   auto base = TRY(WorkspaceBaseFromRoot(root));
//   WorkspacePath p = TRY(WorkspacePathForBase(base, "docs/a.md"));
//   fileutil::File f = TRY(p.Reopen(O_RDONLY));
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/file.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {

inline const Error kErrInvalidArgument = Error::New("invalid argument");
// Outside the workspace: Go's permission error, as callers match it.
inline const Error& kErrOutsideWorkspace = fileutil::kErrPermission;

// The absolute, cleaned base of a workspace root; a blank root or "." is the working
// directory.
Result<std::string> WorkspaceBaseFromRoot(std::string_view root);

struct WorkspacePath {
  std::string abs;        // the cleaned absolute path as named
  std::string real;       // where it leads, links resolved
  fileutil::File handle;  // an O_PATH handle on real

  // A new descriptor on the very file of the handle.
  Result<fileutil::File> Reopen(int flags) const;
  Result<struct stat> Stat() const { return handle.Stat(); }
};

// requested (relative to base, or absolute) confined as described above. Errors:
// kErrInvalidArgument for an empty path or one holding a NUL byte; kErrOutsideWorkspace (wrapped) for a path
// that leads out, also through a link that dangles; a not-exist error for a missing
// path inside; the system's error otherwise.
Result<WorkspacePath> WorkspacePathForBase(std::string_view base, std::string_view requested);

// The real place of an open descriptor.
Result<std::string> RealPathOf(const fileutil::File& f);
// Whether path is root or lies below it (both real, cleaned).
bool PathWithin(std::string_view root, std::string_view path);

}  // namespace kestrune::desktop
