// The search path the user's login shell would set up, for the commands the model
// runs: asked of that shell once per process (loginpath), with the shell tool's own
// marker and a credential-free environment, and cached per shell, empty answers too.
//
//   std::string login_path = TRY(LookupLoginPath(ctx, work_dir));  // cached per shell
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "loginpath/probe.h"

namespace kestrune::tool::builtin {

inline constexpr std::string_view kShellPathMarker = "__KESTRUNE_BASH_PATH__=";

// Runs shell with args in the credential-free environment of work_dir (see
// loginpath::runShellPATHCommand). Fails only when the credential inventory cannot
// be read ("prepare bash login PATH credential environment: %w"), since then nobody
// can tell which variables to withhold.
Result<std::string> runBashShellPATHCommand(const Context& ctx, const std::string& shell,
                                            const std::vector<std::string>& args, std::string_view work_dir,
                                            std::chrono::nanoseconds attempt_timeout);

// The PATH shell prints under the three attempts of the probe, with the shell
// tool's marker; "" when none answers; the inventory's error ends the lookup.
Result<std::string> defaultBashShellPATH(
    const Context& ctx, const std::string& shell, std::string_view work_dir,
    std::chrono::nanoseconds attempt_timeout = loginpath::kShellPathAttemptTimeout);

// The process-wide cache over defaultBashShellPATH.
Result<std::string> cachedBashShellPATH(const Context& ctx, std::string_view work_dir);

// The login-path lookup every shell command's environment is built with: by default
// cachedBashShellPATH. Set replaces it (an empty function restores the default) and
// returns the one it replaced.
using LoginPathLookup = std::function<Result<std::string>(const Context& ctx, std::string_view work_dir)>;
LoginPathLookup SetLoginPathLookup(LoginPathLookup lookup);
Result<std::string> LookupLoginPath(const Context& ctx, std::string_view work_dir);

}  // namespace kestrune::tool::builtin
