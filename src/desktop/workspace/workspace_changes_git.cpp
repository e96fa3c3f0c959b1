// The path-bound git command, the bounded capture of its output and the settings
// that keep a repository's own filter drivers and transports from running.
#include "desktop/workspace/workspace_changes_git.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/credentials.h"
#include "desktop/workspace/workspace_changes_git_env.h"
#include "fileutil/os_error.h"
#include "hostexec/git_programs.h"
#include "hostexec/trusted.h"
#include "hostexec/trusted_cache.h"

namespace kestrune::desktop {

namespace {

// Every transport git knows, each refused: a partial clone fetches missing objects
// lazily from its promisor remote, over the ssh command or the helper that the
// repository's own configuration names, even for "show" or "checkout". The
// per-name settings outrank the general one, so each is given here too.
constexpr std::string_view kWorkspaceGitTransports[] = {"ext", "file", "git", "http", "https", "ssh"};

// What git says on standard error is kept up to this many bytes: enough for its
// message and hints, never a flood a repository could make it print.
constexpr size_t kWorkspaceGitSaidLimit = 8 * 1024;

// Runs cmd with its standard output captured up to max bytes and, when said is given,
// the start of its standard error kept there (read beside the output, so that neither
// pipe fills while the other is waited on); standard error goes to the null device
// otherwise.
Result<BoundedGitOutput> CaptureWorkspaceGit(proc::Command* cmd, int64_t max, std::string* said) {
  if (cmd == nullptr) return Fail(fileutil::ErrnoError(EINVAL));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: %w", fileutil::ErrnoError(errno)));
  int err_fds[2] = {-1, -1};
  if (said != nullptr && ::pipe2(err_fds, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(Errorf("pipe: %w", fileutil::ErrnoError(errno)));
  }
  cmd->std_out = proc::Stdio::Fd(fds[1]);
  cmd->std_err = said != nullptr ? proc::Stdio::Fd(err_fds[1]) : proc::Stdio::Null();
  // git leads its own session: the end of the context ends what it started too, so
  // nothing keeps the pipe open after it.
  if (!cmd->cancel) {
    cmd->cancel = [cmd]() -> Error {
      if (!cmd->SignalGroup(SIGKILL)) (void)cmd->Signal(SIGKILL);
      return {};
    };
  }
  Error start = cmd->Start();
  ::close(fds[1]);
  if (err_fds[1] >= 0) ::close(err_fds[1]);
  if (start) {
    ::close(fds[0]);
    if (err_fds[0] >= 0) ::close(err_fds[0]);
    return Fail(start);
  }
  WorkspaceBoundedBuffer buf;
  buf.max = max;
  std::string chunk(64 * 1024, '\0');
  int out_fd = fds[0], err_fd = err_fds[0];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd polled[2];
    nfds_t n = 0;
    if (out_fd >= 0) polled[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) polled[n++] = {err_fd, POLLIN, 0};
    if (::poll(polled, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (polled[i].revents == 0) continue;
      int& fd = polled[i].fd == out_fd ? out_fd : err_fd;
      ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      bool done = got <= 0;
      if (!done && fd == out_fd) done = bool(buf.Write(std::string_view(chunk.data(), size_t(got))).err);
      if (!done && fd == err_fd && said->size() < kWorkspaceGitSaidLimit)
        said->append(chunk.data(), std::min(size_t(got), kWorkspaceGitSaidLimit - said->size()));
      if (done) {
        // Closing the read end of the output is what makes a git that keeps writing fail.
        ::close(fd);
        fd = -1;
      }
    }
  }
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  Error run = cmd->Wait();
  if (buf.exceeded) return BoundedGitOutput{std::move(buf.data), true};
  if (run) return Fail(run);
  return BoundedGitOutput{std::move(buf.data), false};
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& WorkspaceGitTransportRefusals() {
  static const std::vector<std::pair<std::string, std::string>> kRefusals = [] {
    std::vector<std::pair<std::string, std::string>> out = {{"protocol.allow", "never"}};
    for (std::string_view t : kWorkspaceGitTransports) out.emplace_back(Sprintf("protocol.%s.allow", t), "never");
    return out;
  }();
  return kRefusals;
}

const std::vector<std::string>& WorkspaceGitFixedArgs() {
  static const std::vector<std::string> kArgs = {"-c", "core.fsmonitor=false", "-c", "maintenance.auto=false"};
  return kArgs;
}

std::string WorkspaceGitRootFromArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-C") return args[i + 1];
  }
  return "";
}

Result<std::vector<std::string>> WorkspaceGitEnvironment(std::string_view credentials_root) {
  auto names = config::CredentialEnvNamesForRoot(credentials_root);
  // Without the names no entry of the environment is known not to be a key.
  if (!names) return Fail(Errorf("workspace Git environment: %w", names.error()));
  return config::FilterCredentialEnv(Environ(), *names);
}

std::vector<std::string> CleanWorkspaceGitEnvironment(const std::vector<std::string>& trusted_env) {
  std::vector<std::string> env;
  // The runner's own variables are for the runner, never for git.
  const std::string fd_prefix = std::string(kWorkspaceGitRootFdEnv) + "=";
  const std::string vars_prefix = std::string(kWorkspaceGitRunVarsEnv) + "=";
  for (auto& e : hostexec::SanitizeGitEnvironment(trusted_env)) {
    if (!strings::HasPrefix(e, fd_prefix) && !strings::HasPrefix(e, vars_prefix)) env.push_back(std::move(e));
  }
  AppendWorkspaceGitConfig(env, WorkspaceGitTransportRefusals());
  // A look at the workspace writes nothing: "status" otherwise refreshes the index
  // of whatever repository a planted ".git" file names, outside the workspace. The
  // locks a change needs (a checkout, a commit) are not optional and stay.
  std::erase_if(env, [](const std::string& e) { return strings::HasPrefix(e, "GIT_OPTIONAL_LOCKS="); });
  env.push_back("GIT_OPTIONAL_LOCKS=0");
  return env;
}

Result<std::unique_ptr<proc::Command>> WorkspaceGitCommand(const Context& ctx, const std::vector<std::string>& args) {
  const std::string root = WorkspaceGitRootFromArgs(args);
  std::vector<std::string> env = TRY(WorkspaceGitEnvironment(root));
  std::vector<std::string> protected_roots;
  if (!root.empty()) protected_roots.push_back(root);
  auto git = hostexec::ResolveTrustedExecutable("git", env, protected_roots);
  if (!git) return Fail(Errorf("locate trusted Git executable: %w", git.error()));
  std::vector<std::string> full = WorkspaceGitFixedArgs();
  full.insert(full.end(), args.begin(), args.end());
  auto cmd = std::make_unique<proc::Command>(ctx, git->path, std::move(full));
  cmd->env = CleanWorkspaceGitEnvironment(git->env);
  return cmd;
}

Result<std::unique_ptr<proc::Command>> WorkspaceGit(const std::vector<std::string>& args) {
  return WorkspaceGitCommand(Context::Background(), args);
}

Result<std::string> BoundedWorkspaceGitOutput(proc::Command* cmd, int64_t max) {
  BoundedGitOutput out = TRY(CaptureWorkspaceGit(cmd, max, nullptr));
  if (out.truncated) return Fail(kErrWorkspaceGitStatusOutputLimit);
  return std::move(out.bytes);
}

Result<std::string> BoundedWorkspaceGitOutputSaying(proc::Command* cmd, int64_t max) {
  std::string said;
  auto out = CaptureWorkspaceGit(cmd, max, &said);
  if (!out) {
    std::string words = WorkspaceGitWords(said);
    if (words.empty() || out.error().Is(kErrDeadlineExceeded) || !out.error().As<proc::ExitError>())
      return Fail(out.error());
    return Fail(Error::Wrap(std::move(words), {out.error()}));
  }
  if (out->truncated) return Fail(kErrWorkspaceGitStatusOutputLimit);
  return std::move(out->bytes);
}

std::string WorkspaceGitWords(std::string_view said) {
  std::string out;
  for (std::string_view line : strings::Split(said, "\n")) {
    line = strings::TrimSpace(line);
    if (line.empty()) continue;
    std::string clean;
    for (char c : line) clean += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    if (!out.empty()) out += "\n";
    out += clean;
  }
  return out;
}

Result<BoundedGitOutput> BoundedWorkspaceGitOutputPartial(proc::Command* cmd, int64_t max) {
  return CaptureWorkspaceGit(cmd, max, nullptr);
}

namespace {

bool WorkspaceGitUserScope(std::string_view scope) {
  return scope == "system" || scope == "global" || scope == "command";
}

// The arguments after "git-lfs" when value is git-lfs's own command for the filter
// program name, as "git lfs install" writes it (with --skip-smudge, the smudge and
// process forms with "--skip"); nullopt for anything else.
std::optional<std::string_view> GitLfsFilterArgs(std::string_view name, std::string_view value) {
  constexpr std::string_view kPrefix = "git-lfs ";
  if (!strings::HasPrefix(value, kPrefix)) return std::nullopt;
  std::string_view rest = value.substr(kPrefix.size());
  std::vector<std::string_view> forms;
  if (name == "clean") forms = {"clean -- %f"};
  if (name == "smudge") forms = {"smudge -- %f", "smudge --skip -- %f"};
  if (name == "process") forms = {"filter-process", "filter-process --skip"};
  for (std::string_view form : forms) {
    if (rest == form) return rest;
  }
  return std::nullopt;
}

// Settings of git-lfs's own that name a program it runs: the clean and smudge
// commands of an extension (run on every stored file) and the program of a custom
// transfer (and the choice of one for local remotes).
bool GitLfsProgramKey(std::string_view key) {
  if (key == "lfs.standalonetransferagent") return true;
  if (strings::HasPrefix(key, "lfs.extension."))
    return strings::HasSuffix(key, ".clean") || strings::HasSuffix(key, ".smudge");
  return strings::HasPrefix(key, "lfs.customtransfer.") && strings::HasSuffix(key, ".path");
}

// A word for the shell git starts a filter command with.
std::string WorkspaceShellWord(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> WorkspaceGitRepositoryFilterOverrides(
    std::string_view listing, std::string_view git_lfs, WorkspaceGitLfsMissing missing) {
  std::vector<hostexec::GitConfigEntry> entries = TRY(hostexec::ParseGitConfigList(listing));
  // Later entries win in git; a driver is the repository's when the value git will
  // use for one of its programs came from a file that is not the user's own.
  std::map<std::string, std::string> program_scope;  // "filter.<driver>.<name>" -> scope of its last value
  std::map<std::string, std::string> program_value;  // the same -> its last value
  std::map<std::string, std::string> lfs_program_scope;
  for (const auto& e : entries) {
    if (GitLfsProgramKey(e.key)) lfs_program_scope[e.key] = e.scope;
    if (!strings::HasPrefix(e.key, "filter.")) continue;
    size_t last = e.key.rfind('.');
    if (last <= 7) continue;
    std::string_view name = std::string_view(e.key).substr(last + 1);
    if (name == "clean" || name == "smudge" || name == "process" || name == "required") {
      program_scope[e.key] = e.scope;
      program_value[e.key] = e.value;
    }
  }
  std::set<std::string> drivers;
  for (const auto& [key, scope] : program_scope) {
    if (WorkspaceGitUserScope(scope)) continue;
    drivers.insert(key.substr(7, key.rfind('.') - 7));
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& d : drivers) {
    // The large-file filter that git-lfs installs runs as git-lfs itself, found where
    // the user's programs are: the command the repository wrote never runs, and a
    // driver with any other program of the repository's is switched off.
    std::vector<std::pair<std::string, std::string>> lfs;
    bool lfs_only = true;
    for (std::string_view name : {"clean", "smudge", "process"}) {
      auto value = program_value.find(Sprintf("filter.%s.%s", d, name));
      if (value == program_value.end()) continue;
      std::optional<std::string_view> args = GitLfsFilterArgs(name, value->second);
      if (!args) {
        lfs_only = false;
        break;
      }
      lfs.emplace_back(Sprintf("filter.%s.%s", d, name), WorkspaceShellWord(git_lfs) + " " + std::string(*args));
    }
    if (lfs_only && !lfs.empty() && !git_lfs.empty()) {
      out.insert(out.end(), lfs.begin(), lfs.end());
      continue;
    }
    if (lfs_only && !lfs.empty() && missing == WorkspaceGitLfsMissing::kFail) {
      // Without git-lfs, git refuses to store a file of the filter, as the user's
      // own git would, where the filter is required.
      for (const auto& [key, command] : lfs) out.emplace_back(key, "");
      continue;
    }
    for (std::string_view name : {"clean", "smudge", "process"}) out.emplace_back(Sprintf("filter.%s.%s", d, name), "");
    out.emplace_back(Sprintf("filter.%s.required", d), "false");
  }
  // git-lfs reads git's configuration, these settings with it: an empty program makes
  // it fail rather than run the repository's.
  for (const auto& [key, scope] : lfs_program_scope) {
    if (!WorkspaceGitUserScope(scope)) out.emplace_back(key, "");
  }
  return out;
}

Result<std::string> WorkspaceGitTrustedProgram(const proc::Command& git, std::string_view name) {
  std::vector<std::string> roots;
  if (git.dir_fd >= 0) {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink(Sprintf("/proc/self/fd/%d", git.dir_fd).c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(Errorf("resolve workspace root handle: %w", fileutil::ErrnoError(errno)));
    buf.resize(size_t(n));
    roots.push_back(std::move(buf));
  }
  if (std::string root = WorkspaceGitRootFromArgs(git.args); !root.empty()) roots.push_back(std::move(root));
  if (!git.dir.empty()) roots.push_back(git.dir);
  auto found = hostexec::ResolveTrustedExecutableCached(name, git.env ? *git.env : Environ(), roots);
  if (!found) return Fail(found.error());
  return found->path;
}

void AppendWorkspaceGitConfig(std::vector<std::string>& env,
                              const std::vector<std::pair<std::string, std::string>>& pairs) {
  long count = 0;
  auto it = env.end();
  for (auto e = env.begin(); e != env.end(); ++e) {
    if (!strings::HasPrefix(*e, "GIT_CONFIG_COUNT=")) continue;
    std::string_view v = std::string_view(*e).substr(17);
    long n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size() && n >= 0) count = n;
    it = e;
  }
  if (it != env.end()) env.erase(it);
  for (const auto& [key, value] : pairs) {
    env.push_back(Sprintf("GIT_CONFIG_KEY_%d=%s", count, key));
    env.push_back(Sprintf("GIT_CONFIG_VALUE_%d=%s", count, value));
    ++count;
  }
  env.push_back(Sprintf("GIT_CONFIG_COUNT=%d", count));
}

Error NeutraliseWorkspaceGitFilters(const WorkspaceGitCommandMaker& make, std::vector<std::string>& env,
                                    WorkspaceGitLfsMissing missing) {
  auto cmd = TRY(make({"config", "--list", "--show-scope", "--show-origin", "-z"}));
  auto listing = BoundedWorkspaceGitOutput(cmd.get(), kWorkspaceGitConfigListLimit);
  // No configuration at all (no repository, or none of the files) lists nothing.
  if (!listing) {
    const proc::ExitError* exit = listing.error().As<proc::ExitError>();
    if (exit == nullptr || exit->status.code != 1) return listing.error();
    listing = std::string();
  }
  auto git_lfs = WorkspaceGitTrustedProgram(*cmd, "git-lfs");
  auto pairs = TRY(WorkspaceGitRepositoryFilterOverrides(*listing, git_lfs ? *git_lfs : std::string(), missing));
  AppendWorkspaceGitConfig(env, pairs);
  return {};
}

}  // namespace kestrune::desktop
