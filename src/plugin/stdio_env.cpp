/*
 * Builds the environment a stdio server starts with and finds its program there. The base
 * environment comes first, stripped of credentials and then overlaid with the server's own
 * variables; resolving then completes PATH from the login shell and searches the result. The
 * lookup of that PATH goes through a replaceable function whose default is a cache shared by the
 * whole process, which runs the shell probe when it has no answer.
 */
#include "plugin/stdio_env.h"

#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/credentials.h"
#include "config/withheld_env.h"
#include "i18n/shown.h"
#include "loginpath/cache.h"
#include "loginpath/env_list.h"
#include "loginpath/probe.h"
#include "proc/command.h"

namespace kestrune::plugin {
namespace {

// Fails when the names to withhold can't be determined, rather than hand on an unfiltered
// environment.
Result<std::vector<std::string>> credentialFreeEnv(std::string_view dir) {
  std::vector<std::string> names = TRY(config::WithheldEnvNamesForRoot(dir));
  return config::FilterCredentialEnv(Environ(), names);
}

Result<std::string> defaultStdioShellPATH(const Context& ctx, const std::string& shell,
                                          std::string_view dir) {
  // The shell runs the user's startup files, so it too gets the environment without credentials.
  // The lambda refers to this call's dir and must not be kept beyond it.
  loginpath::ProbeRequest request{
      .marker = std::string(kStdioShellPathMarker), .env = [&]() -> Result<std::vector<std::string>> {
        auto env = credentialFreeEnv(dir);
        if (!env) return Fail(i18n::KeptEnglishError(i18n::text::kMcpStdioLoginPathEnvFmt, env.error()));
        return env;
      }};
  return loginpath::ProbeShellPATH(ctx, shell, request);
}

// Made on first use and then shared, so a replacement holds for later callers everywhere in the
// process.
loginpath::ReplaceableLookup& shellPATHLookup() {
  static loginpath::ReplaceableLookup replaceable(cachedShellPATH);
  return replaceable;
}

}  // namespace

Result<std::vector<std::string>> stdioBaseEnv(const ServerLaunch& launch) {
  auto env = credentialFreeEnv(launch.dir);
  if (!env)
    return Fail(i18n::KeptEnglishError(i18n::text::kMcpStdioCredentialEnvFmt, launch.name, env.error()));
  // Merged after the filter, which is why a credential the server names itself survives.
  return mergeEnv(*std::move(env), launch.env);
}

std::vector<std::string> mergeEnv(std::vector<std::string> env,
                                  const std::map<std::string, std::string>& vars) {
  for (const auto& [key, value] : vars) env = loginpath::setEnvValue(env, key, value);
  return env;
}

bool hasPathSeparator(std::string_view s) {
  return s.find_first_of("/\\") != std::string_view::npos;
}

std::optional<std::string> lookPathInEnv(std::string_view name, const std::vector<std::string>& env) {
  for (const auto& dir : strings::Split(loginpath::envValue(env, "PATH").value_or(""), ":")) {
    // An empty or relative entry would depend on the current folder. Of "/usr/bin::rel" only
    // /usr/bin is searched, and the first match wins.
    if (!dir.starts_with("/")) continue;
    std::string candidate = dir + "/" + std::string(name);
    if (loginpath::isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<std::vector<std::string>> enrichStdioShellPATH(const Context& ctx, std::string_view dir,
                                                      std::vector<std::string> env) {
  const std::string current = loginpath::envValue(env, "PATH").value_or("");
  const std::string shell_path = TRY(shellPATHLookup()(ctx, dir));
  // A shell that gave nothing leaves PATH as it was; a failed lookup has already returned its
  // error above.
  if (strings::TrimSpace(shell_path).empty()) return env;
  const std::string merged = loginpath::mergePathLists(shell_path, current);
  if (merged == current) return env;
  return loginpath::setEnvValue(env, "PATH", merged);
}

Result<StdioExecutable> resolveStdioExecutable(const Context& ctx, std::vector<std::string> env,
                                               const ServerLaunch& launch) {
  // Comes before the search, so a command found only in the login shell's directories can still be
  // resolved.
  auto enriched = enrichStdioShellPATH(ctx, launch.dir, std::move(env));
  if (!enriched) return Fail(Errorf("stdio plugin %q: %w", launch.name, enriched.error()));
  // Taken as written, with no check that the file exists; the server still gets the completed PATH
  // for programs it starts itself.
  if (hasPathSeparator(launch.command)) return StdioExecutable{launch.command, *std::move(enriched)};
  auto found = lookPathInEnv(launch.command, *enriched);
  if (!found) {
    // Kept, so the servers page says it in the language of the moment it lists the row.
    return Fail(i18n::SayKeptError(i18n::text::kErrStdioCommandNotOnPathFmt, launch.name, launch.command,
                                   loginpath::envValue(*enriched, "PATH").value_or("")));
  }
  return StdioExecutable{*std::move(found), *std::move(enriched)};
}

Result<std::string> cachedShellPATH(const Context& ctx, std::string_view dir) {
  // One cache for all callers, so servers share an answer instead of each running a shell.
  static loginpath::LoginPathCache cache(defaultStdioShellPATH,
                                         {.keep_empty = false, .probe_under_lock = true});
  return cache.Lookup(ctx, dir);
}

ShellPATHLookup SetShellPATHLookup(ShellPATHLookup lookup) {
  return shellPATHLookup().Set(std::move(lookup));
}

}  // namespace kestrune::plugin
