#include "tool/builtin/shell_env.h"

#include <unordered_set>

#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "hostexec/git_env.h"
#include "tool/builtin/shell_env_login.h"
#include "tool/builtin/shell_env_secrets.h"

namespace kestrune::tool::builtin {
namespace {

bool envKeyEqual(std::string_view entry, std::string_view key) {
  return entry.size() > key.size() && entry[key.size()] == '=' && strings::HasPrefix(entry, key);
}

}  // namespace

Result<std::vector<std::string>> credentialFreeEnv(std::string_view work_dir) {
  std::vector<std::string> names = TRY(CredentialEnvNamesForRoot(work_dir));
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
  for (auto& element : strings::Split(list, ":")) {
    if (element.starts_with("/")) out.push_back(std::move(element));
  }
  return strings::Join(out, ":");
}

std::optional<std::string> envValue(const std::vector<std::string>& env, std::string_view key) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (envKeyEqual(*it, key)) return it->substr(key.size() + 1);
  }
  return std::nullopt;
}

std::vector<std::string> setEnvValue(const std::vector<std::string>& env, std::string_view key,
                                     std::string_view value) {
  std::vector<std::string> out;
  bool set = false;
  for (const auto& entry : env) {
    if (!envKeyEqual(entry, key)) {
      out.push_back(entry);
    } else if (!set) {
      out.push_back(Sprintf("%s=%s", key, value));
      set = true;
    }
  }
  if (!set) out.push_back(Sprintf("%s=%s", key, value));
  return out;
}

std::string mergePathLists(std::string_view first, std::string_view second) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string_view list : {first, second}) {
    if (list.empty()) continue;
    for (const auto& part : strings::Split(list, ":")) {
      std::string element(strings::TrimSpace(part));
      if (!element.empty() && seen.insert(element).second) out.push_back(std::move(element));
    }
  }
  return strings::Join(out, ":");
}

}  // namespace kestrune::tool::builtin
