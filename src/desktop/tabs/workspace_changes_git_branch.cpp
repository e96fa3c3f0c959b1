// The branch of a workspace, read from the repository's HEAD file rather than by
// running git: a listing runs it for every refresh, and a workspace's own git
// configuration must not get to run programs just because a tab is shown.
#include "desktop/core/services.h"
#include "desktop/tabs/tab_status.h"

namespace kestrune::desktop {

std::string WorkspaceChanges::WorkspaceGitBranch(std::string_view root) {
  return desktop::WorkspaceGitBranch(root);
}

}  // namespace kestrune::desktop
