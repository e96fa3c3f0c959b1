// A directory handle that names files only below itself: absolute names, names that
// climb out with "..", and symbolic links that lead out are refused, so a path that
// comes from outside can never reach a file outside the directory. Links that stay
// inside (a repository's docs -> documentation) are followed on the way to a name,
// where the kernel can confine them (openat2); elsewhere every link on the way is
// refused and the error says why. The last element of a name is never followed:
// operations act on a link there, not through it.
//   auto root = TRY(Root::Open(workspace));
//   File f = TRY(root.OpenFile("docs/guide.md", O_RDONLY));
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

// An open of a name whose way leads out of the root, through ".." or a link.
inline const Error kErrPathEscapes = Error::New("path escapes from parent");
// A link on the way that is not followed because this kernel cannot keep it inside
// the root (no openat2).
inline const Error kErrLinkNeedsOpenat2 =
    Error::New("symbolic link not followed: this kernel has no openat2 to keep it inside the root");

// How links on the way to a name are treated.
enum class RootLinks {
  kFollowInside,  // followed while they stay inside the root
  kRefuse,        // every link refused (for roots like "/" that confine nothing)
};

class Root {
 public:
  // Opens dir (following links in dir itself) as a root.
  static Result<Root> Open(const std::string& dir, RootLinks links = RootLinks::kFollowInside);

  Root(Root&&) noexcept = default;
  Root& operator=(Root&&) noexcept = default;

  const std::string& Name() const { return dir_.Name(); }
  int fd() const { return dir_.fd(); }

  // Creates name and any missing parents below the root with perm (before umask).
  Error MkdirAll(std::string_view name, mode_t perm) const;
  // open(2) of name below the root; O_CLOEXEC and O_NOFOLLOW are added.
  Result<File> OpenFile(std::string_view name, int flags, mode_t perm = 0) const;
  // The directory name, reached as the way to a name below it would be (a link
  // to it included).
  Result<File> OpenDir(std::string_view name) const;
  // The directory that holds name, and name's last element.
  struct Parent {
    File dir;
    std::string base;
  };
  Result<Parent> OpenParent(std::string_view name) const;
  Error Rename(std::string_view old_name, std::string_view new_name) const;
  // Removes a file or an empty directory.
  Error Remove(std::string_view name) const;
  // Removes name and, for a directory, everything below it. No link is followed: a
  // link, at name or inside the tree, is removed itself. A missing name is no error.
  Error RemoveAll(std::string_view name) const;

 private:
  Root(File dir, RootLinks links) : dir_(std::move(dir)), links_(links) {}
  File dir_;
  RootLinks links_ = RootLinks::kFollowInside;
};

namespace detail {
// Opens below dirfd with openat2(RESOLVE_BENEATH), links refused or not as links
// says, or, where the kernel lacks openat2, by a walk that opens one element at a
// time with O_NOFOLLOW and refuses every link. name must already be clean and
// local. The error carries the errno (ErrnoOf) and names the cause:
// kErrPathEscapes, kErrLinkNeedsOpenat2, or the errno's own text.
Result<int> OpenBeneath(int dirfd, const std::string& name, int flags, mode_t mode, RootLinks links);
// Forces the element-by-element walk, as on kernels without openat2.
void ForceNoOpenat2ForTest(bool force);
}  // namespace detail

}  // namespace kestrune::fileutil
