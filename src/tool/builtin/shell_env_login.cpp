#include "tool/builtin/shell_env_login.h"

#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "proc/command.h"
#include "proc/run.h"
#include "proc/tree.h"
#include "tool/builtin/shell_env.h"

namespace kestrune::tool::builtin {
namespace {

constexpr std::string_view kProbeScript = "printf '\\n__KESTRUNE_BASH_PATH__=%s\\n' \"$PATH\"";

bool hasPathSeparator(std::string_view s) {
  return s.find_first_of("/\\") != std::string_view::npos;
}

std::mutex& lookupMu() {
  static std::mutex mu;
  return mu;
}

LoginPathLookup& currentLookup() {
  static LoginPathLookup lookup;
  return lookup;
}

}  // namespace

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return !S_ISDIR(info.st_mode) && (info.st_mode & 0111) != 0;
}

std::string loginShell() {
  const std::string shell(strings::TrimSpace(Getenv("SHELL").value_or("")));
  if (!shell.empty()) {
    if (!hasPathSeparator(shell)) {
      if (auto found = proc::LookPath(shell, Getenv("PATH").value_or(""))) return *found;
    } else if (isExecutableFile(shell)) {
      return shell;
    }
  }
  for (const char* fallback : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    if (isExecutableFile(fallback)) return fallback;
  }
  return "";
}

std::string parseShellPATH(std::string_view output, std::string_view marker) {
  const std::vector<std::string> lines = strings::Split(strings::ReplaceAll(output, "\r\n", "\n"), "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (strings::HasPrefix(*it, marker))
      return std::string(strings::TrimSpace(std::string_view(*it).substr(marker.size())));
  }
  return "";
}

Result<std::string> runShellPATHCommand(const Context& ctx, const std::string& shell,
                                        const std::vector<std::string>& args, std::string_view work_dir,
                                        std::chrono::nanoseconds attempt_timeout) {
  auto env = credentialFreeEnv(work_dir);
  if (!env) return Fail(Errorf("prepare bash login PATH credential environment: %w", env.error()));
  CancelableContext attempt = WithTimeout(ctx, attempt_timeout);
  auto cmd = std::make_shared<proc::Command>(attempt.ctx, shell, args);
  cmd->env = *std::move(env);
  auto out = std::make_shared<proc::BufferWriter>();
  cmd->std_out = proc::Stdio::To(out);
  cmd->std_err = proc::Stdio::SameAsStdout();
  proc::PrepareShellPATHProbe(cmd.get());
  // Whatever the start-up files left in the shell's group goes with it.
  proc::Command* raw = cmd.get();
  cmd->on_exit = [raw] { raw->SignalGroup(SIGKILL); };
  proc::RunOptions options;
  options.cancel_wait_grace = std::chrono::milliseconds(200);
  (void)proc::RunCommand(attempt.ctx, cmd, options);
  attempt.cancel();
  return out->Contents();
}

Result<std::string> defaultBashShellPATH(const Context& ctx, const std::string& shell,
                                         std::string_view work_dir,
                                         std::chrono::nanoseconds attempt_timeout) {
  if (shell.empty()) return std::string();
  const std::vector<std::vector<std::string>> attempts = {{"-l", "-i", "-c"}, {"-l", "-c"}, {"-c"}};
  for (std::vector<std::string> args : attempts) {
    args.emplace_back(kProbeScript);
    std::string output = TRY(runShellPATHCommand(ctx, shell, args, work_dir, attempt_timeout));
    if (std::string path = parseShellPATH(output, kShellPathMarker); !path.empty()) return path;
  }
  return std::string();
}

Result<std::string> LoginPathCache::Lookup(const Context& ctx, std::string_view work_dir) {
  const std::string shell = loginShell();
  {
    std::lock_guard lock(mu_);
    if (auto it = paths_.find(shell); it != paths_.end()) return it->second;
  }
  std::string path = TRY(probe_(ctx, shell, work_dir));
  std::lock_guard lock(mu_);
  paths_[shell] = path;
  return path;
}

Result<std::string> cachedBashShellPATH(const Context& ctx, std::string_view work_dir) {
  static LoginPathCache cache([](const Context& c, const std::string& shell, std::string_view dir) {
    return defaultBashShellPATH(c, shell, dir);
  });
  return cache.Lookup(ctx, work_dir);
}

LoginPathLookup SetLoginPathLookup(LoginPathLookup lookup) {
  std::lock_guard lock(lookupMu());
  return std::exchange(currentLookup(), std::move(lookup));
}

Result<std::string> LookupLoginPath(const Context& ctx, std::string_view work_dir) {
  LoginPathLookup lookup;
  {
    std::lock_guard lock(lookupMu());
    lookup = currentLookup();
  }
  if (!lookup) return cachedBashShellPATH(ctx, work_dir);
  return lookup(ctx, work_dir);
}

}  // namespace kestrune::tool::builtin
