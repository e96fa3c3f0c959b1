#include "desktop/workspace/workspace_git_bound.h"

#include <sys/stat.h>

#include <atomic>
#include <set>

#include "base/filepath.h"
#include "base/format.h"

namespace kestrune::desktop {

namespace {

std::atomic<int64_t> workspace_git_look_timeout_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kWorkspaceGitLookTimeout).count()};

// The files of the work tree that git opens for a look, in every folder it lists or
// compares; only those of the workspace and the folders above it are checked here.
constexpr std::string_view kWorkspaceGitTreeFiles[] = {".gitattributes", ".gitignore", ".mailmap"};
// The repository's own files of the same kind, in a ".git" folder.
constexpr std::string_view kWorkspaceGitRepoFiles[] = {"info/attributes", "info/exclude"};

// Whether what lies at path (not followed) could hold git: anything there but a
// regular file or a link, which git refuses to follow for these files.
bool WorkspaceGitWouldWait(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
}

Error WorkspaceGitTreeFilesIn(const std::string& dir) {
  for (std::string_view name : kWorkspaceGitTreeFiles) {
    const std::string path = filepath::Join(dir, name);
    if (WorkspaceGitWouldWait(path))
      return Errorf("workspace Git: %q is not a regular file, and git would wait on it for ever", path);
  }
  return {};
}

bool WorkspaceGitIsDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::chrono::nanoseconds WorkspaceGitLookTimeout() {
  return std::chrono::nanoseconds(workspace_git_look_timeout_ns.load());
}

std::chrono::nanoseconds SetWorkspaceGitLookTimeout(std::chrono::nanoseconds timeout) {
  return std::chrono::nanoseconds(workspace_git_look_timeout_ns.exchange(timeout.count()));
}

CancelableContext WorkspaceGitLookContext() {
  return WithTimeout(Context::Background(),
                     std::chrono::duration_cast<Context::Duration>(WorkspaceGitLookTimeout()));
}

Error WorkspaceGitLookError(const Context& ctx, std::string_view command, Error err) {
  if (!err || !ctx.Err().Is(kErrDeadlineExceeded)) return err;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(WorkspaceGitLookTimeout()).count();
  return Errorf(
      "%w: git %s was stopped after %d s; a file of the workspace that git reads (such as a named pipe in "
      "place of "
      ".gitattributes or .gitignore) may be holding it",
      kErrWorkspaceGitLookTimedOut, command, seconds);
}

Error WorkspaceGitFilesReadable(std::string_view base) {
  if (base.empty()) return {};
  std::string dir = filepath::Clean(base);
  for (;;) {
    TRY(WorkspaceGitTreeFilesIn(dir));
    const std::string git = filepath::Join(dir, ".git");
    if (WorkspaceGitIsDir(git)) {
      for (std::string_view name : kWorkspaceGitRepoFiles) {
        const std::string path = filepath::Join(git, name);
        if (WorkspaceGitWouldWait(path))
          return Errorf("workspace Git: %q is not a regular file, and git would wait on it for ever", path);
      }
    }
    // The repository's top ends the walk: folders above it are not its work tree.
    struct stat st {};
    if (::lstat(git.c_str(), &st) == 0) return {};
    const std::string parent = filepath::Dir(dir);
    if (parent == dir) return {};
    dir = parent;
  }
}

Error WorkspaceGitFoldersReadable(std::string_view top, const std::vector<std::string>& paths) {
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    // Each folder from the top down to the path's own, once.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string folder = path.substr(0, slash);
      if (!seen.insert(folder).second) continue;
      TRY(WorkspaceGitTreeFilesIn(filepath::Join(top, folder)));
    }
  }
  return {};
}

}  // namespace kestrune::desktop
