// The search path the user's login shell would set up, asked of that shell once per
// process: it starts under "-l -i -c", then "-l -c", then "-c", each attempt bounded
// (2 s by default), and prints its PATH behind a marker line, so that lines its
// start-up files print around it do no harm. A shell that hangs, fails or stays
// silent leaves the answer empty, which leaves PATH as the process has it.
//
//   std::string login_path = TRY(LookupLoginPath(ctx, work_dir));  // cached per shell
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::tool::builtin {

inline constexpr std::string_view kShellPathMarker = "__KESTRUNE_BASH_PATH__=";
inline constexpr std::chrono::nanoseconds kShellPathAttemptTimeout = std::chrono::seconds(2);

// The login shell: $SHELL (trimmed) when it names an executable file, a bare name
// being looked up on PATH; else the first executable of /bin/zsh, /bin/bash and
// /bin/sh; else "".
std::string loginShell();

// Whether path (links followed) is not a directory and has an execute bit set.
bool isExecutableFile(const std::string& path);

// The rest, trimmed, of the last line that starts with marker ("\r\n" read as "\n");
// "" when no line does.
std::string parseShellPATH(std::string_view output, std::string_view marker);

// Runs shell with args (the probe script appended by the caller) in a session of its
// own with empty input and the credential-free environment of work_dir, for at most
// attempt_timeout, and gives its combined output. A start failure, an exit status or
// the time-out is not an error: whatever was printed is the answer. Fails only when
// the credential inventory cannot be read ("prepare bash login PATH credential
// environment: %w").
Result<std::string> runShellPATHCommand(const Context& ctx, const std::string& shell,
                                        const std::vector<std::string>& args, std::string_view work_dir,
                                        std::chrono::nanoseconds attempt_timeout);

// The PATH shell prints under the three attempts, "" for an empty shell or when no
// attempt prints a non-empty marker value; the first error of runShellPATHCommand
// ends the lookup.
Result<std::string> defaultBashShellPATH(const Context& ctx, const std::string& shell,
                                         std::string_view work_dir,
                                         std::chrono::nanoseconds attempt_timeout = kShellPathAttemptTimeout);

// Answers per login shell, kept for the life of the cache (empty answers too);
// errors are not kept, so the next lookup asks again. The lock is never held while
// probing: two first lookups may both probe, and the later store wins.
class LoginPathCache {
 public:
  using Probe = std::function<Result<std::string>(const Context& ctx, const std::string& shell,
                                                  std::string_view work_dir)>;
  explicit LoginPathCache(Probe probe) : probe_(std::move(probe)) {}

  // The answer for the current loginShell().
  Result<std::string> Lookup(const Context& ctx, std::string_view work_dir);

 private:
  Probe probe_;
  std::mutex mu_;
  std::map<std::string, std::string> paths_;
};

// The process-wide cache over defaultBashShellPATH.
Result<std::string> cachedBashShellPATH(const Context& ctx, std::string_view work_dir);

// The login-path lookup every shell command's environment is built with: by default
// cachedBashShellPATH. Set replaces it (an empty function restores the default) and
// returns the one it replaced.
using LoginPathLookup = std::function<Result<std::string>(const Context& ctx, std::string_view work_dir)>;
LoginPathLookup SetLoginPathLookup(LoginPathLookup lookup);
Result<std::string> LookupLoginPath(const Context& ctx, std::string_view work_dir);

}  // namespace kestrune::tool::builtin
