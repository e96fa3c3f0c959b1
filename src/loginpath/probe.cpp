#include "loginpath/probe.h"

#include <signal.h>
#include <sys/stat.h>

#include <memory>

#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "proc/command.h"
#include "proc/run.h"
#include "proc/tree.h"

namespace kestrune::loginpath {
namespace {

bool hasPathSeparator(std::string_view s) {
  return s.find_first_of("/\\") != std::string_view::npos;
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

std::string probeScript(std::string_view marker) {
  return Sprintf("printf '\\n%s%%s\\n' \"$PATH\"", marker);
}

std::string runShellPATHCommand(const Context& ctx, const std::string& shell,
                                const std::vector<std::string>& args, std::vector<std::string> env,
                                std::chrono::nanoseconds attempt_timeout) {
  CancelableContext attempt = WithTimeout(ctx, attempt_timeout);
  auto cmd = std::make_shared<proc::Command>(attempt.ctx, shell, args);
  cmd->env = std::move(env);
  auto out = std::make_shared<proc::BufferWriter>();
  cmd->std_out = proc::Stdio::To(out);
  cmd->std_err = proc::Stdio::SameAsStdout();
  proc::PrepareShellPATHProbe(cmd.get());
  proc::Command* raw = cmd.get();
  cmd->on_exit = [raw] { raw->SignalGroup(SIGKILL); };
  proc::RunOptions options;
  options.cancel_wait_grace = std::chrono::milliseconds(200);
  (void)proc::RunCommand(attempt.ctx, cmd, options);
  attempt.cancel();
  return out->Contents();
}

Result<std::string> ProbeShellPATH(const Context& ctx, const std::string& shell, const ProbeRequest& request) {
  if (shell.empty()) return std::string();
  const std::vector<std::vector<std::string>> attempts = {{"-l", "-i", "-c"}, {"-l", "-c"}, {"-c"}};
  for (std::vector<std::string> args : attempts) {
    args.push_back(probeScript(request.marker));
    std::vector<std::string> env = TRY(request.env());
    std::string output = runShellPATHCommand(ctx, shell, args, std::move(env), request.attempt_timeout);
    if (std::string path = parseShellPATH(output, request.marker); !path.empty()) return path;
  }
  return std::string();
}

}  // namespace kestrune::loginpath
