/*
 * Appends output up to a byte limit: a write that would pass it keeps what fits, marks the buffer
 * exceeded and returns the shorter count with an error; a negative limit means none.
 */
#include "desktop/workspace/workspace_changes_git.h"

#include <cstdint>
#include <string_view>

namespace kestrune::desktop {

WorkspaceBoundedBuffer::WriteResult WorkspaceBoundedBuffer::Write(std::string_view p) {
  if (max < 0) {
    data.append(p);
    return {p.size(), {}};
  }
  const uint64_t have = data.size();
  if (have <= uint64_t(max) && p.size() <= uint64_t(max) - have) {
    data.append(p);
    return {p.size(), {}};
  }
  // With max 10 and 8 bytes held, a write of 5 keeps 2.
  const int64_t room = max - int64_t(have);
  size_t n = 0;
  if (room > 0) {
    n = size_t(room);
    data.append(p.substr(0, n));
  }
  exceeded = true;
  return {n, kErrWorkspaceGitStatusOutputLimit};
}

}  // namespace kestrune::desktop
