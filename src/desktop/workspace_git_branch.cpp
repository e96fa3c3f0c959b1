// The branch of a workspace, read from the repository's HEAD file rather than by
// running git: a listing runs it for every refresh, and a workspace's own git
// configuration must not get to run programs just because a tab is shown.
#include <sys/stat.h>

#include <fstream>

#include "base/filepath.h"
#include "base/strings.h"
#include "desktop/services.h"

namespace kestrune::desktop {

namespace {

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return std::string(strings::TrimSpace(line));
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The git directory of the repository that holds dir, or "".
std::string GitDirAbove(std::string dir) {
  for (;;) {
    std::string dot_git = filepath::Join(dir, ".git");
    if (IsDir(dot_git)) return dot_git;
    std::string line = ReadFirstLine(dot_git);  // a worktree's ".git" file
    if (strings::HasPrefix(line, "gitdir:")) {
      std::string target(strings::TrimSpace(line.substr(7)));
      return filepath::IsAbs(target) ? target : filepath::Join(dir, target);
    }
    std::string parent = filepath::Dir(dir);
    if (parent == dir) return "";
    dir = parent;
  }
}

}  // namespace

std::string WorkspaceChanges::WorkspaceGitBranch(std::string_view root) {
  std::string r(strings::TrimSpace(root));
  if (r.empty()) return "";
  std::string git_dir = GitDirAbove(filepath::Clean(r));
  if (git_dir.empty()) return "";
  std::string head = ReadFirstLine(filepath::Join(git_dir, "HEAD"));
  const std::string prefix = "ref: refs/heads/";
  return strings::HasPrefix(head, prefix) ? head.substr(prefix.size()) : "";
}

}  // namespace kestrune::desktop
