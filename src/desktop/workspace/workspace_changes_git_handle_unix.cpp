// git inside a pinned workspace directory: the handle-bound command, which starts
// git with the directory's handle as its working directory, and the executable's
// internal git runner role, which does the same for a caller that hands the
// directory over as descriptor 3.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "desktop/entry.h"
#include "desktop/workspace/workspace_changes_git.h"
#include "desktop/workspace/workspace_changes_git_env.h"
#include "fileutil/os_error.h"
#include "hostexec/trusted.h"
#include "hostexec/trusted_cache.h"

namespace kestrune::desktop {

namespace {

constexpr int kWorkspaceGitHelperRootFd = 3;
constexpr int kWorkspaceGitHelperFailure = 125;

int WorkspaceGitHelperFail(const char* what, const std::string& why) {
  std::fprintf(stderr, "workspace Git helper %s: %s\n", what, why.c_str());
  std::fflush(stderr);
  return kWorkspaceGitHelperFailure;
}

Result<std::string> WorkspaceGitDescriptorPath(int fd) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(Sprintf("/proc/self/fd/%d", fd).c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(fileutil::ErrnoError(errno));
  buf.resize(size_t(n));
  return buf;
}

std::string_view WorkspaceGitEnvName(std::string_view entry) {
  return entry.substr(0, std::min(entry.find('='), entry.size()));
}

// The cleaned environment with the variables the caller set for this one run (named
// in kWorkspaceGitRunVarsEnv) put back as the process has them, each in place of
// one of the same name.
std::vector<std::string> WorkspaceGitHelperEnvironment(const std::vector<std::string>& process_env,
                                                       const std::vector<std::string>& trusted_env) {
  std::vector<std::string> names;
  for (const auto& e : process_env) {
    if (WorkspaceGitEnvName(e) == kWorkspaceGitRunVarsEnv)
      names = strings::Split(std::string_view(e).substr(kWorkspaceGitRunVarsEnv.size() + 1), ",");
  }
  std::vector<std::string> env = CleanWorkspaceGitEnvironment(trusted_env);
  for (const std::string& name : names) {
    if (name.empty() || name == kWorkspaceGitRootFdEnv || name == kWorkspaceGitRunVarsEnv) continue;
    const std::string* value = nullptr;
    for (const auto& e : process_env) {
      if (WorkspaceGitEnvName(e) == name && e.size() > name.size()) value = &e;
    }
    if (value == nullptr) continue;
    std::erase_if(env, [&](const std::string& e) { return WorkspaceGitEnvName(e) == name; });
    env.push_back(*value);
  }
  return env;
}

}  // namespace

void WorkspaceGitHelperEntry(const std::vector<std::string>& args) {
  if (!InternalGitRunnerRequested(args, Getenv(kGitRunnerEnv))) return;
  std::exit(RunWorkspaceGitHelper(args));
}

int RunWorkspaceGitHelper(const std::vector<std::string>& args) {
  if (::fchdir(kWorkspaceGitHelperRootFd) != 0)
    return WorkspaceGitHelperFail("cannot enter root handle", fileutil::ErrnoText(errno));
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr)
    return WorkspaceGitHelperFail("cannot resolve root", fileutil::ErrnoText(errno));
  cwd.resize(std::strlen(cwd.c_str()));
  const std::vector<std::string> process_env = Environ();
  auto git = hostexec::ResolveTrustedExecutable("git", process_env, {cwd});
  if (!git) return WorkspaceGitHelperFail("cannot find Git", git.error().Text());
  std::vector<std::string> env = WorkspaceGitHelperEnvironment(process_env, git->env);

  std::vector<std::string> argv = {git->path};
  if (args.size() > 2) argv.insert(argv.end(), args.begin() + 2, args.end());
  std::vector<char*> c_argv, c_env;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  for (auto& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);
  ::execve(git->path.c_str(), c_argv.data(), c_env.data());
  return WorkspaceGitHelperFail("cannot execute Git", fileutil::ErrnoText(errno));
}

Result<std::unique_ptr<proc::Command>> WorkspaceGitCommandForRoot(const Context& ctx,
                                                                  const WorkspaceChangeRoot& root,
                                                                  const std::vector<std::string>& args) {
  if (!root.Dir().valid()) return Fail(Error::New("workspace root handle is nil"));
  // The directory as the handle reaches it now: git may not come from inside it,
  // whatever path the root was opened with.
  auto where = WorkspaceGitDescriptorPath(root.Dir().fd());
  if (!where) return Fail(Errorf("%w: resolve workspace root handle: %v", kErrWorkspaceGitProbeUnavailable, where.error()));
  std::vector<std::string> env = TRY(WorkspaceGitEnvironment(root.Base()));
  auto git = hostexec::ResolveTrustedExecutableCached("git", env, {*where});
  if (!git) return Fail(Errorf("%w: locate trusted Git executable: %v", kErrWorkspaceGitProbeUnavailable, git.error()));
  std::vector<std::string> full = WorkspaceGitFixedArgs();
  full.insert(full.end(), args.begin(), args.end());
  auto cmd = std::make_unique<proc::Command>(ctx, git->path, std::move(full));
  cmd->env = CleanWorkspaceGitEnvironment(git->env);
  cmd->dir_fd = root.Dir().fd();
  return cmd;
}

}  // namespace kestrune::desktop
