// The points where tests stop or replace a step of building a tab's change list. A
// header of its own so that the review page (workspace_review_page.h) can hold the
// hooks without the change list's machinery.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::desktop {

class WorkspaceChangeRoot;
struct WorkspaceGitProbe;

// Unset in the program; the two replaceable steps default to the standard ones.
struct WorkspaceChangeHooks {
  std::function<Result<WorkspaceChangeRoot>(std::string_view base)> open_root;
  std::function<WorkspaceGitProbe(const WorkspaceChangeRoot* root)> git_status;
  std::function<void()> after_root_open;
  std::function<void(const std::string& path)> before_candidate_open;
  std::function<void()> before_publish;
  std::function<void()> reject_after_root_open;
};

}  // namespace kestrune::desktop
