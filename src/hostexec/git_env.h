// The git configuration that keeps a repository's own files from choosing which
// programs git runs. A repository the user did not create (a cloned project that
// commits a bare repository, an unpacked archive with its own ".git/config" and
// hooks) can name a program in its configuration that even "git status" or
// "git diff" would start. These settings are given on git's command-line level, the
// one that outranks every configuration file:
//
//   cmd.env = hostexec::WithGitSafetyOverrides(env);  // every model-run shell command
//
// What they cannot switch off: programs that a repository's own configuration binds
// to attributes by driver name (diff.<driver>.textconv/command, filter.<driver>.*),
// diff.external in a repository that git finds through a ".git" directory, the help
// viewers it lists, and (with a git older than GIT_NO_LAZY_FETCH) the lazy fetch
// of a partial clone. git_programs.h finds those before a command is trusted.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestrune::hostexec {

// The settings, as key and value: bare repositories only by explicit --git-dir, no
// file-system monitor, no hooks, no pager, no signature checks by a configured
// program (signatures are checked by the standard ones), no manual viewer that a
// configuration lists.
const std::vector<std::pair<std::string, std::string>>& GitSafetySettings();

// env ("K=V" entries) with GitSafetySettings added through GIT_CONFIG_COUNT,
// GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n after the pairs env already numbers, and
// appended to GIT_CONFIG_PARAMETERS when env sets it (git reads that one last), so
// that they win over both; GIT_PAGER, which outranks every pager setting, is "cat",
// and GIT_NO_LAZY_FETCH keeps a partial clone from fetching.
std::vector<std::string> WithGitSafetyOverrides(const std::vector<std::string>& env);

}  // namespace kestrune::hostexec
