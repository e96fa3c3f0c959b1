// The small git features of the page over a tab's workspace: its local branches and
// the checkout of one, its history (or one file's) and the detail of one commit.
// They run the trusted git by path, with "-C" and the workspace directory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::control {
class SessionAPI;
}

namespace kestrune::desktop {

// The tab a change request is for: its workspace root and controller as they were
// when the request began. found is also true for a request for the active tab when
// there is none (with an empty root).
struct WorkspaceChangesTargetInfo {
  std::string root;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string tab_id;
  bool found = false;
};

struct GitCommitView {
  std::string hash;
  std::string author;
  std::string date;
  std::string message;
};
void to_json(Json& j, const GitCommitView& v);
Error FromJson(const Json& j, GitCommitView* out);

// Exactly one of the two is filled; a present diff may be empty.
struct GitCommitDetailView {
  std::optional<std::string> diff;
  std::vector<std::string> files;
};
void to_json(Json& j, const GitCommitDetailView& v);
Error FromJson(const Json& j, GitCommitDetailView* out);

// The four commits' fields of "log -z" with the history's format, in git's order.
std::vector<GitCommitView> ParseWorkspaceGitHistory(std::string_view out);

// Whether the work tree git writes into for the workspace at base is the one whose
// ".git" names its repository and holds base (not one a planted ".git" file or link,
// or a moved core.worktree, gives it); errors begin with what.
Error WorkspaceGitTreeIsTheWorkspace(const std::string& base, std::string_view what);

// Whether hash may name a commit here: 4 to 64 hexadecimal digits, so that no
// option, revision expression or path reaches git in its place.
bool WorkspaceGitCommitIDValid(std::string_view hash);

}  // namespace kestrune::desktop
