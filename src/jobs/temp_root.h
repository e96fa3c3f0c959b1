// The job manager's temporary root, "kestrune-jobs-*" in the temporary directory,
// where the files of jobs live until their session has a transcript path. Its
// manager holds a file lock on it for as long as it lives, so a root whose lock is
// free belongs to a manager that was killed before it could delete it: the next
// manager started over the same directory deletes it.
#pragma once

#include <string>

#include "fileutil/dir_lock.h"

namespace kestrune::jobs::detail {

struct TempRoot {
  std::string path;  // empty when none could be made
  fileutil::DirLock lock;
};

// Makes and locks a new root in parent ($TMPDIR, else /tmp, when empty). Never fails:
// without a root the path is empty.
TempRoot MakeTempRoot(const std::string& parent);

// Deletes the roots in parent (as MakeTempRoot chooses it) that are this user's and
// that no live manager holds. Best effort: failures are ignored.
void SweepStaleTempRoots(const std::string& parent);

}  // namespace kestrune::jobs::detail
