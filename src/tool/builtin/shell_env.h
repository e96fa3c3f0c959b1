// The environment of every command the model runs through the shell: the process's
// own environment without the variables that hold this system's secrets, with git's
// safety settings that keep a repository's configuration from choosing programs,
// and with the login shell's search path in front of the process's PATH, whose
// relative entries are dropped. It is built anew for each command, so a credential
// stored a moment ago is withheld from the next one.
//
//   std::vector<std::string> env = TRY(bashCommandEnv(ctx, work_dir));
//   cmd->env = std::move(env);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::tool::builtin {

// The process environment without the credential variables of work_dir and
// duplicate keys (FilterCredentialEnv), with the git safety overrides; the
// inventory's error as it came.
Result<std::vector<std::string>> credentialFreeEnv(std::string_view work_dir);

// credentialFreeEnv with the login shell's PATH (LookupLoginPath) merged in front of
// PATH, keeping only its absolute entries. Fails with "prepare bash credential environment: %w", or with the
// lookup's error unchanged.
Result<std::vector<std::string>> bashCommandEnv(const Context& ctx, std::string_view work_dir);

// The entries of a ":" list that are absolute paths, in their order.
std::string absolutePathList(std::string_view list);

}  // namespace kestrune::tool::builtin
