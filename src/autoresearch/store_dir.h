// The store directory opened for one operation, as a root that names files only below
// itself. It is reached from the workspace one element at a time without following a
// link, and every name after that is relative to it, so a link planted in the
// workspace's ".kestrune" tree or below the store never leads a read or a write
// outside the store directory. Errors name paths relative to the store directory.
//
//   auto dir = TRY(StoreDir::Open(workspace_root));
//   std::string bytes = TRY(dir.ReadFile("20260101-000000-task/state/progress.json"));
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/file.h"
#include "fileutil/root.h"

namespace kestrune::autoresearch::detail {

class StoreDir {
 public:
  // Opens the existing store directory of workspace_root; a missing one fails with an
  // error that fileutil::IsNotExist recognises.
  static Result<StoreDir> Open(const std::string& workspace_root);
  // Makes the store directory and its parents (mode 0755) where missing.
  static Error Make(const std::string& workspace_root);

  StoreDir(StoreDir&&) noexcept = default;
  StoreDir& operator=(StoreDir&&) noexcept = default;

  // The status of rel itself; a symbolic link is reported as one.
  Result<struct stat> Lstat(std::string_view rel) const;
  // The status of rel; a symbolic link there fails as one that is not followed.
  Result<struct stat> Stat(std::string_view rel) const;
  // Makes the directory rel, failing with kErrExist when the name is taken by anything.
  Error Mkdir(std::string_view rel, mode_t perm) const;
  Error MkdirAll(std::string_view rel, mode_t perm) const;
  Result<fileutil::File> OpenFile(std::string_view rel, int flags, mode_t perm = 0) const;
  // The bytes of the file rel.
  Result<std::string> ReadFile(std::string_view rel) const;
  // Replaces rel whole: a temporary file in its directory, synced and renamed over it,
  // so a reader sees the old bytes or the new ones.
  Error WriteFileAtomic(std::string_view rel, std::string_view data, mode_t perm) const;

 private:
  explicit StoreDir(fileutil::Root root) : root_(std::move(root)) {}
  Result<fileutil::Root::Parent> Parent(std::string_view op, std::string_view rel) const;

  fileutil::Root root_;
};

}  // namespace kestrune::autoresearch::detail
