// The argument rules of the read-only rows of git and go that are lists of what is
// known to only read, rather than of what is known to write: a newer git or go adds
// subcommands and flags, and one that writes must not pass for not being listed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "permission/bash.h"

namespace kestrune::permission::detail {

// Whether the arguments of "go <sub>" hold a flag that is not known to only read
// (go's tool, profile and debug flags write files, "go doc -http" serves).
bool GoFlagsMayWrite(std::string_view sub, const std::vector<std::string>& args);

// Whether "git reflog <args>" may run a subcommand other than those that only
// read: the first argument names the subcommand when git knows it, a ref otherwise.
bool GitReflogMayWrite(const std::vector<std::string>& args);

// Whether "git <sub> <args>", run where the context says, may start a program that
// the repository's configuration names (asked of git itself), or whether that is
// not known: no workspace, a directory that a chain changed, or git cannot tell.
bool GitMayRunRepositoryProgram(const std::vector<std::string>& args, const ReadOnlyContext& context);

}  // namespace kestrune::permission::detail
