/*
 * Builds a shell command's environment in two layers: credentialFreeEnv filters the process
 * environment and adds the git overrides, then bashCommandEnv works the login shell's search path
 * into that result. When the credential names cannot be read, both return an error, so a caller
 * never gets an unfiltered list.
 */
#include "tool/builtin/shell_env.h"

#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "hostexec/git_env.h"
#include "loginpath/env_list.h"
#include "tool/builtin/shell_env_login.h"
#include "tool/builtin/shell_env_secrets.h"

namespace kestrune::tool::builtin {
namespace {

using loginpath::envValue;
using loginpath::mergePathLists;
using loginpath::setEnvValue;

}  // namespace

Result<std::vector<std::string>> credentialFreeEnv(std::string_view work_dir) {
  std::vector<std::string> names = TRY(CredentialEnvNamesForRoot(work_dir));
  // The overrides go on after the filter, so a withheld name cannot strip them out again.
  return hostexec::WithGitSafetyOverrides(FilterCredentialEnv(Environ(), names));
}

Result<std::vector<std::string>> bashCommandEnv(const Context& ctx, std::string_view work_dir) {
  auto env = credentialFreeEnv(work_dir);
  if (!env) return Fail(Errorf("prepare bash credential environment: %w", env.error()));
  const std::string current = envValue(*env, "PATH").value_or("");
  const std::string login = TRY(LookupLoginPath(ctx, work_dir));
  // A relative entry ("node_modules/.bin", or an empty one, which means ".") would let
  // the directory a command runs in choose which program a plain name starts.
  const std::string merged = absolutePathList(mergePathLists(login, current));
  if (merged == current) return env;
  return setEnvValue(*env, "PATH", merged);
}

std::string absolutePathList(std::string_view list) {
  std::vector<std::string> out;
  // "/a::bin:/b" splits into "/a", "", "bin" and "/b", and comes back as "/a:/b".
  for (auto& element : strings::Split(list, ":")) {
    if (element.starts_with("/")) out.push_back(std::move(element));
  }
  return strings::Join(out, ":");
}

}  // namespace kestrune::tool::builtin
