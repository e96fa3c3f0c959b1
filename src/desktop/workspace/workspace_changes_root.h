// The two rules every workspace-change feature shares: which workspace-relative
// paths may be listed, read, staged or rejected at all, and the pinned root, the
// workspace directory opened once and identified by device and inode, so that a
// directory moved away or replaced during the work is noticed before a result is
// used.
//
//   auto root = TRY(OpenWorkspaceChangeRoot(base));   // closed when root goes away
//   ... git, reads, views through root.Dir() ...
//   if (!root.StillCurrent()) the view is stale;
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "control/checkpoint_manager.h"
#include "fileutil/file.h"
#include "fileutil/root.h"

namespace kestrune::desktop {

// Whether path (workspace-relative, "/" separated) may appear in a change listing:
// trimmed and cleaned lexically, neither empty nor ".", and no segment is one of the
// names the workspace keeps to itself or the system litters (compared trimmed and
// without regard to case); "varnodex.toml" and "varnodex.md" only as the last one;
// nor one of the desktop's own topic side files in a ".kestrune" folder.
bool WorkspaceChangePathAllowed(std::string_view path);

// Whether root has the drive-letter or network form, and if so whether such a root
// may be examined. The texts reach the desktop from a configuration or the page, so
// network and device forms are refused on every platform.
struct WindowsRootVerdict {
  bool recognised = false;
  bool allowed = false;
};
WindowsRootVerdict WorkspaceChangeWindowsAbsoluteRootAllowed(std::string_view root);

// Whether a workspace at root may be examined: not inside a directory whose name the
// path rule refuses, and no network or device path.
bool WorkspaceChangeAbsoluteRootAllowed(std::string_view root);

// The workspace directory as it was when an operation began. Move-only; the handle
// is closed when the root goes away unless it was released.
class WorkspaceChangeRoot {
 public:
  WorkspaceChangeRoot() = default;
  WorkspaceChangeRoot(std::string base, fileutil::File dir, std::string identity)
      : base_(std::move(base)), dir_(std::move(dir)), identity_(std::move(identity)) {}
  WorkspaceChangeRoot(WorkspaceChangeRoot&&) noexcept = default;
  WorkspaceChangeRoot& operator=(WorkspaceChangeRoot&&) noexcept = default;

  const std::string& Base() const { return base_; }
  // The open directory; invalid after Close or ReleaseSnapshotRoot.
  const fileutil::File& Dir() const { return dir_; }
  const std::string& Identity() const { return identity_; }

  // Closes the handle if it is still held; any number of times, never fails.
  void Close();
  // Whether the path Base, identified afresh now, is still this directory.
  bool StillCurrent() const;
  // Hands the handle to the caller (a snapshot record), which then closes it.
  fileutil::File ReleaseSnapshotRoot();

 private:
  std::string base_;
  fileutil::File dir_;
  std::string identity_;
};

// Opens root read-only (links followed) and identifies the open handle; "open
// workspace root: %w" or "identify workspace root: %w". before_identify, when set,
// runs between the two steps.
Result<WorkspaceChangeRoot> OpenWorkspaceChangeRootWithOptions(std::string_view root,
                                                               const std::function<void()>& before_identify);
Result<WorkspaceChangeRoot> OpenWorkspaceChangeRoot(std::string_view root);

// "root-" and the first 16 bytes of the SHA-256 of identity in hexadecimal.
std::string WorkspaceRootToken(std::string_view identity);

// The identity of "." opened through a rooted handle, to prove that a newly opened
// handle reaches the pinned directory.
Result<std::string> WorkspaceRootHandleIdentity(const fileutil::Root* root);

// Whether a session's checkpoint binding is for this very root: current, with the
// same absolute directory and the same identity.
bool WorkspaceBindingMatchesRoot(std::string_view base, std::string_view identity,
                                 const control::CheckpointProvenanceSnapshot& snapshot);

}  // namespace kestrune::desktop
