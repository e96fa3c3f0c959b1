#include "sandbox/bwrap.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "base/context.h"
#include "base/env.h"
#include "base/filepath.h"
#include "base/format.h"
#include "config/roots.h"
#include "hostexec/trusted.h"
#include "proc/command.h"
#include "sandbox/hidden_paths.h"
#include "sandbox/profile.h"
#include "sandbox/write_roots.h"

namespace kestrune::sandbox {
namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(10);

// Namespaces (user where the kernel allows it), no capabilities (a root inside
// could otherwise remount the view writable), no controlling terminal to push input
// into, and the whole tree gone when the command or its caller ends. The kernel's
// settings stay read-only: a root inside would otherwise pass their permission checks.
std::vector<std::string> baseOptions(bool network) {
  std::vector<std::string> out = {"--die-with-parent",
                                  "--unshare-pid",
                                  "--unshare-ipc",
                                  "--unshare-user-try",
                                  "--new-session",
                                  "--cap-drop",
                                  "ALL"};
  // Abstract sockets belong to the network namespace: without network, none is reachable.
  if (!network) out.push_back("--unshare-net");
  for (std::string_view o :
       {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--ro-bind", "/proc/sys", "/proc/sys",
        "--ro-bind-try", "/proc/sysrq-trigger", "/proc/sysrq-trigger"})
    out.emplace_back(o);
  return out;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The application's own homes stay read-only even where a cache folder holds them:
// a confined command must not change what this program reads later.
std::vector<std::string> ownHomes() {
  std::vector<std::string> out;
  auto roots = config::ResolveUserRoots();
  if (!roots) return out;
  for (const auto& home : {roots->config_home, roots->state_home, roots->cache_home}) {
    auto real = filepath::EvalSymlinks(home);
    if (real) out.push_back(*real);
  }
  return out;
}

// The host session's sockets live in /tmp, /run and the user's runtime folder:
// a confined command sees a temporary folder of the session's own at /tmp and
// empty ones in place of the rest, with network or without.
void hideHostSession(std::vector<std::string>& out, const Confinement& settings,
                     const std::vector<std::string>& writable) {
  if (settings.temp_dir.empty()) {
    out.insert(out.end(), {"--tmpfs", "/tmp"});
  } else {
    out.insert(out.end(), {"--bind", settings.temp_dir, "/tmp"});
  }
  std::vector<std::string> hidden;
  for (const char* var : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    if (auto dir = Getenv(var); dir && !dir->empty()) AppendResolved(hidden, *dir);
  }
  AppendResolved(hidden, "/run");
  for (const auto& dir : hidden) {
    // A folder that holds a writable root (a runtime folder set to the home) stays.
    const bool holds_root =
        std::any_of(writable.begin(), writable.end(), [&](const std::string& w) { return Within(dir, w); });
    if (dir != "/tmp" && !holds_root && isDir(dir)) out.insert(out.end(), {"--tmpfs", dir});
  }
}

Error probe(const std::string& launcher, const std::vector<std::string>& protected_roots) {
  auto truth = hostexec::ResolveTrustedExecutable("true", Environ(), protected_roots);
  if (!truth) return Errorf("sandbox probe: %w", truth.error());
  std::vector<std::string> args = baseOptions(false);
  args.push_back("--");
  args.push_back(truth->path);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kProbeTimeout);
  proc::Command cmd(ctx, launcher, args);
  cmd.env = truth->env;
  proc::Command::OutputResult out = cmd.CombinedOutput();
  cancel();
  if (out.err) return Errorf("sandbox probe %s: %w: %s", launcher, out.err, out.output);
  return {};
}

}  // namespace

Result<std::string> FindLauncher(const std::vector<std::string>& protected_roots) {
  auto launcher = hostexec::ResolveTrustedExecutable("bwrap", Environ(), protected_roots);
  if (!launcher) return std::unexpected(launcher.error());
  static std::mutex mu;
  static std::map<std::string, Error> probed;
  std::lock_guard lock(mu);
  auto it = probed.find(launcher->path);
  if (it == probed.end()) it = probed.emplace(launcher->path, probe(launcher->path, protected_roots)).first;
  if (it->second) return std::unexpected(it->second);
  return launcher->path;
}

Result<std::vector<std::string>> BwrapOptions(const Confinement& settings) {
  const std::vector<std::string> writable = TRY(CheckedWriteRoots(settings));
  const std::vector<std::string> hidden = TRY(CheckedHiddenPaths(settings, writable));
  std::vector<std::string> out = baseOptions(settings.network);
  hideHostSession(out, settings, writable);
  for (const auto& dir : writable) out.insert(out.end(), {"--bind-try", dir, dir});
  // The pins come before the homes are bound read-only, which they must not undo.
  std::vector<std::string> pins = PinOptions(hidden, writable), hide = HideOptions(hidden);
  out.insert(out.end(), pins.begin(), pins.end());
  for (const auto& home : ownHomes()) out.insert(out.end(), {"--ro-bind-try", home, home});
  out.insert(out.end(), hide.begin(), hide.end());
  return out;
}

}  // namespace kestrune::sandbox
