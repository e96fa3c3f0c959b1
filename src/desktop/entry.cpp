#include "desktop/entry.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/env.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "config/roots.h"
#include "desktop/bot_pairing.h"
#include "desktop/build_settings.h"
#include "desktop/island_files.h"

namespace kestrune::desktop {

namespace {

std::mutex roles_mu;
GitRunner git_runner;
IslandSurface island_surface;

}  // namespace

bool InternalGitRunnerRequested(const std::vector<std::string>& args, const std::optional<std::string>& env) {
  return args.size() > 1 && args[1] == kGitRunnerArg && env && *env == "3";
}

void SetInternalGitRunner(GitRunner runner) {
  std::lock_guard lock(roles_mu);
  git_runner = std::move(runner);
}

int RunInternalGitRunner(const std::vector<std::string>& args) {
  GitRunner runner;
  {
    std::lock_guard lock(roles_mu);
    runner = git_runner;
  }
  if (runner) return runner(args);
  std::fputs("kestrune: the internal git runner is not available in this build\n", stderr);
  return 125;
}

IslandRequest DynamicIslandProcessRequested(const std::vector<std::string>& args) {
  IslandRequest r;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--kestrune-dynamic-island") r.requested = true;
    if (args[i] == "--kestrune-dynamic-island-preview") r.requested = r.preview = true;
    if (args[i] == "--kestrune-parent-pid" && i + 1 < args.size()) {
      const std::string& v = args[i + 1];
      int64_t pid = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
      const bool whole = end == v.data() + v.size();
      if (whole && ec == std::errc::result_out_of_range) {
        // A number too large to hold reads as the nearest one that can be held.
        pid = v[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
      } else if (!whole || ec != std::errc()) {
        pid = 0;
      }
      r.parent_pid = pid;
    }
  }
  return r;
}

void SetDynamicIslandSurface(IslandSurface surface) {
  std::lock_guard lock(roles_mu);
  island_surface = std::move(surface);
}

Error RunDynamicIslandSurface(std::string_view build_mode, const std::string& state_root,
                              const std::string& webview_dir, int64_t parent_pid, bool preview) {
  if (!DynamicIslandEnabledInBuild(build_mode)) return Error::New("dynamic island is disabled in this build");
  if (parent_pid <= 0 && !preview) return Error::New("dynamic island child requires a live parent process");
  IslandSurface surface;
  {
    std::lock_guard lock(roles_mu);
    surface = island_surface;
  }
  // Without the floating status window's own program there is nothing to show.
  if (!surface) return {};
  return surface(state_root, webview_dir, parent_pid, preview);
}

std::string IslandProgramBeside(std::string_view exe) {
  if (exe.empty()) return "";
  return filepath::Join(filepath::Dir(exe), kIslandProgramName);
}

std::string DynamicIslandProgram() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return IslandProgramBeside(std::string_view(buf, static_cast<size_t>(n)));
}

Error ExecDynamicIslandProgram(int64_t parent_pid, bool preview) {
  const std::string program = DynamicIslandProgram();
  if (program.empty()) return Error::New("the floating window's program cannot be found");
  std::vector<std::string> args{program};
  if (preview) {
    args.push_back("--kestrune-dynamic-island-preview");
  } else {
    args.insert(args.end(), {"--kestrune-dynamic-island", "--kestrune-parent-pid", std::to_string(parent_pid)});
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return Errorf("cannot start the floating window's program %s: %s", program, std::strerror(errno));
}

RuntimePaths ResolveDesktopRuntimePaths(std::string_view, std::string_view state_root,
                                        std::string_view cache_root) {
  if (state_root.empty() || cache_root.empty()) return {};
  return {filepath::Clean(state_root), filepath::Join(cache_root, "WebView2")};
}

Result<RuntimePaths> CurrentDesktopRuntimePaths() {
  auto roots = TRY(config::ResolveUserRoots());
  return ResolveDesktopRuntimePaths(roots.config_home, roots.state_home, roots.cache_home);
}

std::string SingleInstanceIDForStateRoot(std::string_view state_root, bool lower_case) {
  std::string root(strings::TrimSpace(state_root));
  if (root.empty()) return "com.kestrune.desktop";
  root = filepath::Clean(detail::absOrSelf(root));
  if (lower_case) root = strings::ToLower(root);
  return "com.kestrune.desktop." + HexEncode(Sha256(root).substr(0, 8));
}

std::string SingleInstanceID() {
  auto roots = config::ResolveUserRoots();
  return SingleInstanceIDForStateRoot(roots ? roots->state_home : "", false);
}

InitialWindow InitialWindowFrom(const std::optional<DesktopWindowState>& saved, std::optional<double> zoom) {
  InitialWindow w;
  if (saved && saved->width > 0) w.width = int(saved->width);
  if (saved && saved->height > 0) w.height = int(saved->height);
  if (zoom && *zoom > 0) w.zoom = *zoom;
  return w;
}

// A start that could not open its window says so in its exit status too, so a script
// or a launcher that starts it (make run, a desktop entry) sees the failure.
constexpr int kStartFailed = 1;

int RunProcess(const std::vector<std::string>& argv, const MainWindowRunner& main_window, std::FILE* err) {
  if (InternalGitRunnerRequested(argv, Getenv(kGitRunnerEnv))) return RunInternalGitRunner(argv);
  // The owner's commands on the bots run and end here, opening no window.
  if (std::vector<std::string> words(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
      BotCommandRequested(words))
    return RunBotCommand(words, stdout, err);
  auto paths = CurrentDesktopRuntimePaths();
  if (!paths) {
    std::fprintf(err, "Kestrune startup failed: %s\n", paths.error().Text().c_str());
    return kStartFailed;
  }
  std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  IslandRequest island = DynamicIslandProcessRequested(rest);
  if (island.requested) {
    if (Error e = RunDynamicIslandSurface(DynamicIslandBuildMode(), paths->state_root, paths->webview_dir,
                                          island.parent_pid, island.preview))
    {
      std::fprintf(err, "Kestrune dynamic island failed: %s\n", e.Text().c_str());
      return kStartFailed;
    }
    return 0;
  }
  if (Error e = main_window(*paths)) {
    std::fprintf(err, "Error: %s\n", e.Text().c_str());
    return kStartFailed;
  }
  return 0;
}

}  // namespace kestrune::desktop
