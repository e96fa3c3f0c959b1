#include "environment/probe_one.h"

#include <signal.h>
#include <sys/stat.h>

#include <memory>

#include "base/filepath.h"
#include "base/strings.h"
#include "environment/paths.h"
#include "proc/command.h"
#include "proc/tree.h"
#include "shellparse/shellparse.h"

namespace kestrune::environment::detail {
namespace {

struct Resolved {
  std::string path;
  std::string error;
};

Resolved resolveProgram(const std::string& name, const ProbeEnv& penv) {
  auto it = penv.overrides.find(name);
  if (it != penv.overrides.end() && !strings::TrimSpace(it->second).empty()) {
    std::string path = expandHome(strings::TrimSpace(it->second));
    // A relative override would resolve against wherever this process happens to
    // run, which may be a cloned repository.
    if (!strings::HasPrefix(path, "/")) return {"", "not trusted"};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {"", "not found"};
    return {path, ""};
  }
  auto found = proc::LookPath(name, penv.search_path);
  if (!found) return {"", "not found"};
  return {*found, ""};
}

// The program as it will run: its real path, so that what is judged is what starts.
// A path whose links cannot be followed is judged as written.
std::string realProgram(const std::string& path) {
  const std::string abs = absOrClean(path);
  auto real = filepath::EvalSymlinks(abs);
  return real ? *real : abs;
}

bool blockedExecutable(const std::string& path, const std::string& real,
                       const std::vector<std::string>& deny_roots) {
  const std::string abs = absOrClean(path);
  for (const auto& root : deny_roots) {
    if (pathWithin(abs, root) || pathWithin(real, root)) return true;
  }
  return false;
}

struct RunOutcome {
  std::string out;
  std::string err_out;
  Error err;
  bool timed_out = false;
};

RunOutcome runProgram(const Context& ctx, const std::string& real, const shellparse::StaticCommand& parsed,
                      const ProbeEnv& penv) {
  auto [probe_ctx, cancel] = WithTimeout(ctx, penv.timeout);
  proc::Command cmd(probe_ctx, real, std::vector<std::string>(parsed.words.begin() + 1, parsed.words.end()));
  // Tools reached through a link may pick their behaviour from the name they were
  // called by.
  cmd.args[0] = parsed.words.front();
  std::vector<std::string> env = penv.env;
  // Later entries win, so the probe's own assignments override inherited ones.
  env.insert(env.end(), parsed.assignments.begin(), parsed.assignments.end());
  cmd.env = std::move(env);
  cmd.dir = std::string(kProbeDirectory);
  auto out = std::make_shared<proc::BufferWriter>();
  auto err_out = std::make_shared<proc::BufferWriter>();
  cmd.std_in = proc::Stdio::Null();
  cmd.std_out = proc::Stdio::To(out);
  cmd.std_err = parsed.redirected ? proc::Stdio::SameAsStdout() : proc::Stdio::To(err_out);
  proc::SetCancelKillsTree(&cmd);
  // A version command has nothing to leave running: whatever stayed in its group
  // would otherwise hold the output open until the deadline and live on after it.
  cmd.on_exit = [&cmd] { cmd.SignalGroup(SIGKILL); };
  cmd.wait_delay = penv.output_wait;
  RunOutcome outcome;
  outcome.err = cmd.Run();
  outcome.timed_out = probe_ctx.Err().Is(kErrDeadlineExceeded);
  cancel();
  outcome.out = out->Contents();
  outcome.err_out = err_out->Contents();
  return outcome;
}

}  // namespace

ProbeResult runOne(const Context& ctx, const std::string& command, const ProbeEnv& penv) {
  ProbeResult result{.command = command, .binary = command};
  auto parsed = shellparse::ParseStaticCommand(command, /*allow_assignments=*/true,
                                               /*allow_stderr_to_stdout=*/true);
  if (!parsed) {
    result.error = "invalid command: " + parsed.error().Text();
    return result;
  }
  if (parsed->words.empty()) {
    result.error = "empty command";
    return result;
  }
  result.binary = parsed->words.front();
  Resolved resolved = resolveProgram(result.binary, penv);
  if (!resolved.error.empty()) {
    result.error = resolved.error;
    return result;
  }
  const std::string real = realProgram(resolved.path);
  if (blockedExecutable(resolved.path, real, penv.deny_roots)) {
    result.error = "not trusted";
    return result;
  }
  RunOutcome run = runProgram(ctx, real, *parsed, penv);
  std::string text(strings::TrimSpace(run.out));
  if (text.empty()) text = std::string(strings::TrimSpace(run.err_out));
  if (run.err) {
    if (run.timed_out) {
      result.error = "timeout";
    } else if (!text.empty()) {
      result.error = firstLine(text);
    } else {
      result.error = "exit " + run.err.Text();
    }
    return result;
  }
  result.found = true;
  result.output = firstLine(text);
  return result;
}

}  // namespace kestrune::environment::detail
