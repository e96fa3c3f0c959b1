// The environment and program of a stdio MCP server: the process's environment
// without credential variables, the server's own variables on top (a variable the
// server names reaches it even when it is a credential name), and PATH completed
// from the user's login shell, whose directories come first. A server written for a
// terminal thus finds "npx" or "uvx" when the application was started from the
// desktop.
//
//   std::vector<std::string> env = TRY(stdioBaseEnv(launch));
//   StdioExecutable exe = TRY(resolveStdioExecutable(ctx, std::move(env), launch));
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugin/server_launch.h"

namespace kestrune::plugin {

inline constexpr std::string_view kStdioShellPathMarker = "__KESTRUNE_PATH__=";

// The credential-free process environment for launch.dir with launch.env merged in.
Result<std::vector<std::string>> stdioBaseEnv(const ServerLaunch& launch);

// env with setEnvValue applied for each variable.
std::vector<std::string> mergeEnv(std::vector<std::string> env,
                                  const std::map<std::string, std::string>& vars);

// PATH of env searched for name: empty and relative entries skipped.
std::optional<std::string> lookPathInEnv(std::string_view name, const std::vector<std::string>& env);

bool hasPathSeparator(std::string_view s);

// env with the login shell's PATH merged in front of its own.
Result<std::vector<std::string>> enrichStdioShellPATH(const Context& ctx, std::string_view dir,
                                                      std::vector<std::string> env);

struct StdioExecutable {
  std::string path;
  std::vector<std::string> env;
};
// The program to start and the environment it gets; a command without a path
// separator must be found on the completed PATH.
Result<StdioExecutable> resolveStdioExecutable(const Context& ctx, std::vector<std::string> env,
                                               const ServerLaunch& launch);

// The login shell's PATH for dir, asked once per process while it answers: the
// probe runs under the cache's lock, an empty answer is not kept.
Result<std::string> cachedShellPATH(const Context& ctx, std::string_view dir);

// Replaces the lookup enrichStdioShellPATH uses (an empty function restores
// cachedShellPATH) and returns the one it replaced; for tests.
using ShellPATHLookup = std::function<Result<std::string>(const Context& ctx, std::string_view dir)>;
ShellPATHLookup SetShellPATHLookup(ShellPATHLookup lookup);

}  // namespace kestrune::plugin
