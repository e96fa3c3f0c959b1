// The search path the user's login shell would set up. Programs started from the
// desktop miss what the shell profile adds to PATH, so the shell is asked: it runs
// under "-l -i -c", then "-l -c", then "-c", each attempt bounded, and prints its
// PATH behind a marker line, so that whatever its start-up files print around it
// does no harm. A shell that hangs, fails or stays silent leaves the answer empty,
// which leaves PATH as the caller has it.
//
//   ProbeRequest request{.marker = "__MY_PATH__=", .env = [&] { return childEnv(dir); }};
//   std::string login_path = TRY(ProbeShellPATH(ctx, loginShell(), request));
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::loginpath {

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

// The shell command that prints an empty line, then marker directly followed by
// the shell's PATH.
std::string probeScript(std::string_view marker);

// Runs shell with args in a session of its own with empty input and env, for at
// most attempt_timeout (or until ctx ends), and gives its combined output. A start
// failure, an exit status or the time-out is not an error: whatever was printed is
// the answer. Whatever the shell left in its group is killed with it.
std::string runShellPATHCommand(const Context& ctx, const std::string& shell,
                                const std::vector<std::string>& args, std::vector<std::string> env,
                                std::chrono::nanoseconds attempt_timeout);

// How one caller asks: its marker, the environment of each attempt (built anew per
// attempt; its error ends the probe unchanged) and the bound of each attempt.
struct ProbeRequest {
  std::string marker;
  std::function<Result<std::vector<std::string>>()> env;
  std::chrono::nanoseconds attempt_timeout = kShellPathAttemptTimeout;
};

// The PATH shell prints under the three attempts; "" for an empty shell or when no
// attempt prints a non-empty marker value.
Result<std::string> ProbeShellPATH(const Context& ctx, const std::string& shell, const ProbeRequest& request);

}  // namespace kestrune::loginpath
