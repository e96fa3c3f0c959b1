/*
 * Finds the login shell's PATH through a chain of layers. LookupLoginPath calls a replaceable
 * lookup, by default cachedBashShellPATH, whose cache asks defaultBashShellPATH to probe the shell
 * under the environment from probeEnv. The cache and the replaceable lookup are function-local
 * statics, so the whole process shares them and each is built on first use.
 */
#include "tool/builtin/shell_env_login.h"

#include <utility>

#include "base/format.h"
#include "loginpath/cache.h"
#include "tool/builtin/shell_env.h"

namespace kestrune::tool::builtin {
namespace {

// Starts from credentialFreeEnv and not bashCommandEnv, because bashCommandEnv itself calls
// LookupLoginPath and the probe would then depend on its own answer.
Result<std::vector<std::string>> probeEnv(std::string_view work_dir) {
  auto env = credentialFreeEnv(work_dir);
  if (!env) return Fail(Errorf("prepare bash login PATH credential environment: %w", env.error()));
  return env;
}

}  // namespace

Result<std::string> runBashShellPATHCommand(const Context& ctx, const std::string& shell,
                                            const std::vector<std::string>& args, std::string_view work_dir,
                                            std::chrono::nanoseconds attempt_timeout) {
  std::vector<std::string> env = TRY(probeEnv(work_dir));
  return loginpath::runShellPATHCommand(ctx, shell, args, std::move(env), attempt_timeout);
}

Result<std::string> defaultBashShellPATH(const Context& ctx, const std::string& shell,
                                         std::string_view work_dir,
                                         std::chrono::nanoseconds attempt_timeout) {
  // The env callback captures work_dir by reference, so the request must not outlive this call.
  loginpath::ProbeRequest request{.marker = std::string(kShellPathMarker),
                            .env = [&] { return probeEnv(work_dir); },
                            .attempt_timeout = attempt_timeout};
  return loginpath::ProbeShellPATH(ctx, shell, request);
}

Result<std::string> cachedBashShellPATH(const Context& ctx, std::string_view work_dir) {
  static loginpath::LoginPathCache cache(
      [](const Context& c, const std::string& shell, std::string_view dir) {
        // No timeout is passed, so the default declared in the header applies.
        return defaultBashShellPATH(c, shell, dir);
      });
  return cache.Lookup(ctx, work_dir);
}

namespace {

loginpath::ReplaceableLookup& lookup() {
  static loginpath::ReplaceableLookup replaceable(cachedBashShellPATH);
  return replaceable;
}

}  // namespace

LoginPathLookup SetLoginPathLookup(LoginPathLookup replacement) {
  return lookup().Set(std::move(replacement));
}

Result<std::string> LookupLoginPath(const Context& ctx, std::string_view work_dir) {
  return lookup()(ctx, work_dir);
}

}  // namespace kestrune::tool::builtin
