#include "sandbox/bwrap.h"

#include <sys/stat.h>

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
#include "sandbox/profile.h"

namespace kestrune::sandbox {
namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(10);

// Namespaces, no capabilities (a root inside could otherwise remount the view
// writable), no controlling terminal to push input into, and the whole tree gone
// when the command or its caller ends.
std::vector<std::string> baseOptions(bool network) {
  std::vector<std::string> out = {"--die-with-parent", "--unshare-pid", "--new-session", "--cap-drop", "ALL"};
  if (!network) out.push_back("--unshare-net");
  for (std::string_view o : {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"}) out.emplace_back(o);
  return out;
}

bool within(std::string_view root, std::string_view path) {
  auto rel = filepath::Rel(root, path);
  return rel && *rel != ".." && !rel->starts_with("../");
}

enum class Kind { kMissing, kDir, kOther };

Kind kindOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Kind::kMissing;
  return S_ISDIR(st.st_mode) ? Kind::kDir : Kind::kOther;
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

std::vector<std::string> BwrapOptions(const Spec& settings) {
  std::vector<std::string> out = baseOptions(settings.network);
  auto add = [&](std::string_view op, const std::string& src, const std::string& dst) {
    out.emplace_back(op);
    out.push_back(src);
    out.push_back(dst);
  };
  // Without network, the sockets of system services (a container daemon, the
  // system bus) are out of reach too.
  if (!settings.network && kindOf("/run") == Kind::kDir) {
    out.push_back("--tmpfs");
    out.push_back("/run");
  }
  for (const auto& dir : WritableDirs(settings)) {
    if (within("/dev", dir)) continue;  // the private /dev above; never the host's devices
    add("--bind-try", dir, dir);
  }
  for (const auto& home : ownHomes()) add("--ro-bind-try", home, home);
  for (const auto& dir : ForbiddenReadDirs(settings)) {
    switch (kindOf(dir)) {
      case Kind::kDir:
        out.insert(out.end(), {"--tmpfs", dir, "--remount-ro", dir});
        break;
      case Kind::kOther:
        add("--ro-bind", "/dev/null", dir);
        break;
      case Kind::kMissing:
        break;
    }
  }
  return out;
}

}  // namespace kestrune::sandbox
