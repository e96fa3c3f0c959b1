// Whether git, run in a directory, would start a program that the repository chose.
// The safety overrides of git_env.h switch off what they can from the command line;
// what remains is bound by the repository's own configuration (diff drivers and
// filters that its attributes name, a promisor remote that objects are fetched from
// lazily, a help viewer) and can only be found by asking git which configuration it
// reads, with every include followed:
//
//   auto found = hostexec::FindRepositoryChosenGitProgram(ctx, dir, Environ(), {});
//   if (!found || *found) ask the user;   // unknown, or a program the repository named
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::hostexec {

// One line of "git config --list": where it was read (git's scope: "system",
// "global", "local", "worktree", "command") and from which file.
struct GitConfigEntry {
  std::string scope;
  std::string origin;
  std::string key;  // as git prints it: section and name lower-cased
  std::string value;
};

// What a command about to run in the repository may use.
struct GitUse {
  bool help = false;  // it shows a manual page (a "--help" option)
};

// A setting that makes git run a program of the repository's choosing, or fetch
// from a remote: the key, and the file it came from.
struct GitProgramFinding {
  std::string key;
  std::string origin;
};

// The first such setting among the entries, read in git's order (later entries
// override earlier ones). Values from the system and user files and from the
// command line (the environment the desktop was started with, and the safety
// overrides) are the user's own choice; those of the repository's files, and of
// the files they include, are not. A partial clone fetches missing objects from
// its promisor remote whoever configured it: that is data sent out.
std::optional<GitProgramFinding> RepositoryChosenGitProgram(const std::vector<GitConfigEntry>& entries,
                                                            GitUse use);

// Parses the output of "git config --list --show-scope --show-origin -z".
Result<std::vector<GitConfigEntry>> ParseGitConfigList(std::string_view out);

// Asks git (found on env's PATH outside dir) for the configuration it reads in dir
// with env and the safety overrides, as a model-run command gets them, and does the
// same for every checked-out submodule, whose own configuration "git status" and
// "git diff" also obey. An error when git cannot tell (no git, a failing run, more
// submodules than are looked into).
Result<std::optional<GitProgramFinding>> FindRepositoryChosenGitProgram(const Context& ctx,
                                                                        std::string_view dir,
                                                                        const std::vector<std::string>& env,
                                                                        GitUse use);

}  // namespace kestrune::hostexec
