/*
 * Chooses the role this process plays and runs it, turning an Error into a printed line and an
 * exit status. RunProcess tests for the git runner first, then resolves the runtime paths, then
 * tests for the island, and falls through to the main window. The git runner is a shared slot that
 * SetInternalGitRunner must fill before RunInternalGitRunner can do its work.
 */
#include "desktop/entry.h"

#include <mutex>

#include "base/env.h"
#include "base/filepath.h"
#include "base/hash.h"
#include "base/strings.h"
#include "config/roots.h"
#include "desktop/core/build_settings.h"

namespace kestrune::desktop {

namespace {

std::mutex roles_mu;
GitRunner git_runner;

}  // namespace

// Both the argument and the environment value must match; either one alone starts an ordinary
// process.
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
    // The runner is copied under the lock and called after it is released, so a long run does not
    // block SetInternalGitRunner.
    std::lock_guard lock(roles_mu);
    runner = git_runner;
  }
  if (runner) return runner(args);
  std::fputs("kestrune: the internal git runner is not available in this build\n", stderr);
  return 125;
}

std::string SingleInstanceIDForStateRoot(std::string_view state_root, bool lower_case) {
  std::string root(strings::TrimSpace(state_root));
  if (root.empty()) return "com.kestrune.desktop";
  // The path is made absolute and cleaned before hashing, so "/a/b/" and "/a/./b" share one id.
  // Eight bytes give 16 hexadecimal digits.
  root = filepath::Clean(detail::absOrSelf(root));
  if (lower_case) root = strings::ToLower(root);
  return "com.kestrune.desktop." + HexEncode(Sha256(root).substr(0, 8));
}

std::string SingleInstanceID() {
  auto roots = config::ResolveUserRoots();
  // When the roots cannot be resolved, the empty root yields the plain id without a hash.
  return SingleInstanceIDForStateRoot(roots ? roots->state_home : "", false);
}

InitialWindow InitialWindowFrom(const std::optional<DesktopWindowState>& saved, std::optional<double> zoom) {
  InitialWindow w;
  // Each value is taken on its own, so a saved width of 900 with height 0 gives 900 by 720.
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
  auto paths = CurrentDesktopRuntimePaths();
  if (!paths) {
    std::fprintf(err, "Kestrune startup failed: %s\n", paths.error().Text().c_str());
    return kStartFailed;
  }
  // With an empty argv both iterators are the end, so the range is empty instead of starting past
  // it.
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
