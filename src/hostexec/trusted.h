// Running an outside program (in practice git) without letting the directories it
// works on choose which program runs or which repository it reads: the executable
// must resolve outside every protected root, the child's search path keeps only
// absolute directories outside them, and git's repository-redirecting variables
// are removed from its environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hostexec/refused.h"

namespace kestrune::hostexec {

struct TrustedExecutable {
  std::string path;              // resolved, links followed, cleaned
  std::vector<std::string> env;  // the given environment with PATH replaced by the trusted directories
};

// Resolves name (a bare name searched on env's PATH, or an absolute path) to an
// executable regular file outside every protected root. env is a list of "K=V"
// entries; PATH is found without regard to case, the last entry winning. A refusal
// carries ExecutableRefused: why, for a person's words.
Result<TrustedExecutable> ResolveTrustedExecutable(std::string_view name, const std::vector<std::string>& env,
                                                   const std::vector<std::string>& protected_roots);

// env without the variables that point git at another repository, index or object
// store, and without those that choose the programs git runs (configuration from
// the environment, GIT_EXEC_PATH, ssh, pager, editor, askpass, external diff, trace
// files); with GIT_TERMINAL_PROMPT=0 and GIT_LFS_SKIP_SMUDGE=1 appended, and then the
// overrides of WithGitSafetyOverrides.
std::vector<std::string> SanitizeGitEnvironment(const std::vector<std::string>& env);

}  // namespace kestrune::hostexec
