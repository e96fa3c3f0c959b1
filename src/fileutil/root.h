// A directory handle that names files only below itself: absolute names, names that
// climb out with "..", and symbolic links anywhere on a name are refused, so a path
// that comes from outside can never reach a file outside the directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/file.h"

namespace kestrune::fileutil {

// Go's filepath.IsLocal on Unix: not empty, not absolute, and not climbing above its
// start once cleaned; also free of NUL bytes, which Go's system calls refuse.
bool IsLocal(std::string_view name);

class Root {
 public:
  // Opens dir (following links in dir itself) as a root.
  static Result<Root> Open(const std::string& dir);

  Root(Root&&) noexcept = default;
  Root& operator=(Root&&) noexcept = default;

  const std::string& Name() const { return dir_.Name(); }
  int fd() const { return dir_.fd(); }

  // Creates name and any missing parents below the root with perm (before umask).
  Error MkdirAll(std::string_view name, mode_t perm) const;
  // open(2) of name below the root; O_CLOEXEC is added, links are never followed.
  Result<File> OpenFile(std::string_view name, int flags, mode_t perm = 0) const;
  // The directory that holds name, and name's last element.
  struct Parent {
    File dir;
    std::string base;
  };
  Result<Parent> OpenParent(std::string_view name) const;
  Error Rename(std::string_view old_name, std::string_view new_name) const;
  // Removes a file or an empty directory.
  Error Remove(std::string_view name) const;

 private:
  explicit Root(File dir) : dir_(std::move(dir)) {}
  File dir_;
};

namespace detail {
// Opens below dirfd with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), or, where the
// kernel lacks it, by a walk that opens one element at a time with O_NOFOLLOW.
// name must already be clean and local.
Result<int> OpenBeneath(int dirfd, const std::string& name, int flags, mode_t mode);
// Forces the element-by-element walk, as on kernels without openat2.
void ForceNoOpenat2ForTest(bool force);
}  // namespace detail

}  // namespace kestrune::fileutil
