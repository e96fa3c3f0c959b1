// The confinement every built-in file tool applies: writers may only write below
// their write roots, readers treat files below a forbidden read root as missing.
// Both compare real paths, and both open exactly the real path they checked without
// following any link on the way, so neither a link a cloned repository carries nor
// one swapped in after the check can lead a read or a write elsewhere.
//
//   auto real = confinedRealPath(write_roots, resolveIn(work_dir, path));
//   if (!real) return Fail(real.error());              // the refusal the model sees
//   auto file = OpenNoFollow(*real, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fileutil/file.h"
#include "fileutil/root.h"

namespace kestrune::tool::builtin {

// The absolute, cleaned path with every symbolic link resolved one component at a
// time. A link is followed also when its target does not exist, so a dangling link
// is judged by where a write through it would land; components that do not exist
// are appended as they are. Fails only when the current directory is unavailable
// or links loop.
Result<std::string> realPath(std::string_view path);

// realPath of each path; those whose real path fails are dropped.
std::vector<std::string> realRoots(const std::vector<std::string>& paths);

// Whether path lies in root (or is root), lexically and case-sensitively: "/w" does
// not hold "/work/x".
bool within(std::string_view root, std::string_view path);

// Whether real (a real path) lies in any of roots.
bool withinAny(const std::vector<std::string>& roots, std::string_view real);

// The real path of path when it lies in one of roots (real paths, as realRoots
// gives), else the refusal every file writer answers with. No roots: no
// confinement, the real path is returned.
Result<std::string> confinedRealPath(const std::vector<std::string>& roots, std::string_view path);

// confinedRealPath without the path.
Error confine(const std::vector<std::string>& roots, std::string_view path);

// The real path of path and whether a reader must treat it as missing: it lies in
// a forbidden root (real paths) or in one of the application's secret stores
// (sandbox/secrets.h, whatever roots are given), is written as a path in one, or its
// resolution passes through a link in one (which would tell what the root holds).
struct ReadCheck {
  std::string real;
  bool forbidden = false;
};
Result<ReadCheck> checkRead(const std::vector<std::string>& roots, std::string_view path);

// The roots checkRead judges by: roots and the application's secret stores,
// resolved. A walk computes them once and judges every entry by them.
std::vector<std::string> readRoots(const std::vector<std::string>& roots);

// checkRead against roots that readRoots gave.
Result<ReadCheck> checkReadIn(const std::vector<std::string>& read_roots, std::string_view path);

// checkReadIn of dir_abs/name for an entry named name of a directory, without
// resolving anything again: dir is the directory's own verdict, dir_abs its
// absolute clean path. Sound for an entry that is not a symbolic link, whose real
// path is dir.real/name and whose path passes through the links dir's did.
ReadCheck checkEntry(const std::vector<std::string>& read_roots, const ReadCheck& dir,
                     std::string_view dir_abs, std::string_view name);

// checkRead's verdict alone; false when the real path cannot be computed, except for
// a path holding a NUL byte, which is kept away.
bool confineRead(const std::vector<std::string>& roots, std::string_view path);

// Opens real (a path realPath gave) without following any link on any component;
// a link found there fails with "too many levels of symbolic links". Errors name
// shown_as ("open <shown_as>: ...").
Result<fileutil::File> OpenNoFollow(const std::string& real, std::string_view shown_as, int flags,
                                    mode_t perm = 0);

// The file system's root opened for OpenNoFollowFrom, which a caller opening many
// files keeps instead of opening it again for each.
Result<fileutil::Root> OpenTopNoFollow();
// OpenNoFollow below top, a root OpenTopNoFollow gave.
Result<fileutil::File> OpenNoFollowFrom(const fileutil::Root& top, const std::string& real,
                                        std::string_view shown_as, int flags, mode_t perm = 0);

}  // namespace kestrune::tool::builtin
