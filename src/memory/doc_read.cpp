/*
 * Resolves a path and checks it against its scope, then reads the resolved file through a single
 * descriptor.
 */
#include "memory/doc_read.h"

#include <fcntl.h>

#include <cerrno>

#include "base/filepath.h"
#include "fileutil/file.h"
#include "fileutil/os_error.h"
#include "memory/paths.h"

namespace kestrune::memory::detail {

Result<std::string> realPathWithin(std::string_view path, std::string_view scope_root) {
  // Both sides are resolved, because a link in the scope's own path would make files inside it
  // look outside.
  std::string real_root = TRY(filepath::EvalSymlinks(absOf(scope_root)));
  std::string real = TRY(filepath::EvalSymlinks(absOf(path)));
  real_root = absOf(real_root);
  real = absOf(real);
  if (!within(real_root, real)) return Fail(Errorf("%s: %w %s", path, kErrOutsideScope, scope_root));
  return real;
}

Result<DocFile> readRegularFile(const std::string& real_path) {
  // O_NONBLOCK: a FIFO in a checkout must not hang the load; it is refused below.
  fileutil::File f = TRY(fileutil::File::Open(real_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  DocFile out;
  // Taken from the open descriptor, so the file checked is the file read.
  out.status = TRY(f.Stat());
  if (!S_ISREG(out.status.st_mode)) return Fail(fileutil::PathError("read", real_path, EINVAL));
  out.text = TRY(f.ReadAll());
  return out;
}

}  // namespace kestrune::memory::detail
