// Git for the workspace-change features: every command runs the trusted git found
// outside the workspace, with a cleaned environment that holds no credential, with
// the settings that keep the repository's own configuration from starting programs,
// and with a bound on what it prints. A handle-bound command starts git inside the
// pinned workspace directory itself; a path-bound one names the directory with "-C".
//
//   auto cmd = TRY(WorkspaceGitCommandForRoot(ctx, root, {"rev-parse", "--is-inside-work-tree"}));
//   std::string out = TRY(BoundedWorkspaceGitOutput(cmd.get(), 65536));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/workspace/workspace_changes_root.h"
#include "proc/command.h"

namespace kestrune::desktop {

inline const Error kErrWorkspaceGitStatusOutputLimit = Error::New("workspace Git status output limit exceeded");
inline const Error kErrWorkspaceGitProbeUnavailable =
    Error::New("handle-bound workspace Git probe is unavailable");

// Names the variables (separated by ",") that the caller of the runner role set for
// this one run: they reach git as given, even those the cleaning would drop (an
// isolated index file).
inline constexpr std::string_view kWorkspaceGitRunVarsEnv = "KESTRUNE_INTERNAL_WORKSPACE_GIT_RUN_VARS";

// The internal git runner, the executable's role for the flag kGitRunnerArg with
// kGitRunnerEnv "3": returns at once when args do not ask for it; otherwise enters
// the directory of descriptor 3, finds git outside it and becomes git with the
// arguments after the flag, or exits with status 125 and a message on standard error.
void WorkspaceGitHelperEntry(const std::vector<std::string>& args);
// The same role once it is known to be requested (the entry's GitRunner): never
// returns but with status 125.
int RunWorkspaceGitHelper(const std::vector<std::string>& args);

// The settings ahead of every caller's arguments.
const std::vector<std::string>& WorkspaceGitFixedArgs();
// The settings that refuse every transport git knows, which every command gets.
const std::vector<std::pair<std::string, std::string>>& WorkspaceGitTransportRefusals();

// git inside the pinned root: started with the root's handle as its working
// directory, never by the root's path. The caller may add variables for this one
// run to cmd->env before starting it; they reach git as they are.
Result<std::unique_ptr<proc::Command>> WorkspaceGitCommandForRoot(const Context& ctx,
                                                                  const WorkspaceChangeRoot& root,
                                                                  const std::vector<std::string>& args);
// git with the caller's arguments, normally "-C" and a directory, which then is the
// protected root that git may not come from.
Result<std::unique_ptr<proc::Command>> WorkspaceGitCommand(const Context& ctx, const std::vector<std::string>& args);
// The same without a time-out.
Result<std::unique_ptr<proc::Command>> WorkspaceGit(const std::vector<std::string>& args);

// The directory after the first "-C" that has an argument after it; "" without one.
std::string WorkspaceGitRootFromArgs(const std::vector<std::string>& args);

// A capture sink with a bound: max < 0 takes everything; a write that does not fit
// keeps what fits, sets exceeded and fails with kErrWorkspaceGitStatusOutputLimit.
struct WorkspaceBoundedBuffer {
  int64_t max = -1;
  bool exceeded = false;
  std::string data;
  struct WriteResult {
    size_t n = 0;
    Error err;
  };
  WriteResult Write(std::string_view p);
};

// Runs cmd to its end with its standard output captured up to max bytes (standard
// error goes to the null device). Beyond max the capture stops reading, so a git
// that goes on writing ends with a broken pipe, and this fails with
// kErrWorkspaceGitStatusOutputLimit; a failed run gives the run's error (an
// ExitError detail carries the status).
Result<std::string> BoundedWorkspaceGitOutput(proc::Command* cmd, int64_t max);
// The same, with standard error kept as well: a run that fails with an exit status
// and said something fails with git's own words (WorkspaceGitWords), the run's error
// as their cause.
Result<std::string> BoundedWorkspaceGitOutputSaying(proc::Command* cmd, int64_t max);
// What git wrote on standard error as one text: each line trimmed, blank lines and
// control characters left out.
std::string WorkspaceGitWords(std::string_view said);
struct BoundedGitOutput {
  std::string bytes;
  bool truncated = false;
};
// The same, but overflow gives the first max bytes with truncated set and no error.
Result<BoundedGitOutput> BoundedWorkspaceGitOutputPartial(proc::Command* cmd, int64_t max);

// What a repository's git-lfs filter does when no git-lfs is found outside the
// workspace: switched off like any other of the repository's drivers (kSwitchOff,
// for a look at the workspace), or left required so that git refuses to store a
// file of it raw (kFail, for storing files), as the user's own git would.
enum class WorkspaceGitLfsMissing { kSwitchOff, kFail };

// Settings for this repository's own filter drivers, which git would otherwise run
// on checked-out and compared files: their programs emptied and their "required"
// switched off. Drivers set only in the system, user or command-line configuration
// are the user's own and stay. A driver whose programs are all git-lfs's own
// commands ("git lfs install --local") runs them as git_lfs (the trusted git-lfs)
// when it is given, instead of being switched off; and every git-lfs setting of the
// repository's that names a program for git-lfs to run is emptied. listing is the
// output of "config --list --show-scope --show-origin -z".
Result<std::vector<std::pair<std::string, std::string>>> WorkspaceGitRepositoryFilterOverrides(
    std::string_view listing, std::string_view git_lfs = "",
    WorkspaceGitLfsMissing missing = WorkspaceGitLfsMissing::kSwitchOff);
// The program name found outside the directory git runs in (its handle, its "-C"
// directory) on the PATH of git's environment.
Result<std::string> WorkspaceGitTrustedProgram(const proc::Command& git, std::string_view name);
// Adds key and value pairs to a git environment after the pairs it numbers already.
void AppendWorkspaceGitConfig(std::vector<std::string>& env,
                              const std::vector<std::pair<std::string, std::string>>& pairs);
// Asks git through a command made by make (of the same form as the command that
// follows) which filter drivers the repository configures, and adds their
// neutralising settings to env (with git-lfs's filter run as the trusted git-lfs
// when one is found).
using WorkspaceGitCommandMaker =
    std::function<Result<std::unique_ptr<proc::Command>>(const std::vector<std::string>& args)>;
Error NeutraliseWorkspaceGitFilters(const WorkspaceGitCommandMaker& make, std::vector<std::string>& env,
                                    WorkspaceGitLfsMissing missing = WorkspaceGitLfsMissing::kSwitchOff);

}  // namespace kestrune::desktop
