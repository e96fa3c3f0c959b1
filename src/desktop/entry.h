// The process entry's decisions, apart from the window: which of the three roles the
// executable plays (the internal git runner, the floating status window's child, the
// main window), the runtime paths, the single-instance id and the first size and
// zoom of the window.
//
//   int main(int argc, char** argv) { return desktop::RunProcess(argc, argv); }
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/core/runtime_paths.h"
#include "desktop/core/state_files.h"

namespace kestrune::desktop {

inline constexpr std::string_view kGitRunnerArg = "--kestrune-internal-workspace-git-root-fd";
inline constexpr std::string_view kGitRunnerEnv = "KESTRUNE_INTERNAL_WORKSPACE_GIT_ROOT_FD";

// Whether this process runs only as the internal git runner: the first argument
// after the program name is exactly kGitRunnerArg and kGitRunnerEnv is "3".
bool InternalGitRunnerRequested(const std::vector<std::string>& args, const std::optional<std::string>& env);

// The git runner's body, filled by the workspace-change subsystem; it returns the
// process's exit status. Until then it reports that it cannot run (status 125).
using GitRunner = std::function<int(const std::vector<std::string>& args)>;
void SetInternalGitRunner(GitRunner runner);
int RunInternalGitRunner(const std::vector<std::string>& args);

struct IslandRequest {
  bool requested = false;
  int64_t parent_pid = 0;
  bool preview = false;
};
// Over the arguments after the program name: requested by "--kestrune-dynamic-island"
// or "--kestrune-dynamic-island-preview" (which also sets preview); the argument after
// "--kestrune-parent-pid" is the parent's id, 0 when it is no number and the nearest
// value an id can hold when it is out of range; the last such argument wins.
IslandRequest DynamicIslandProcessRequested(const std::vector<std::string>& args);

// Runs the floating status window as this process's only window. Fails with "dynamic
// island is disabled in this build" when build_mode switches it off
// (DynamicIslandEnabledInBuild), and with "dynamic
// island child requires a live parent process" without a parent id above 0 or preview.
using IslandSurface = std::function<Error(const std::string& state_root, const std::string& webview_dir,
                                          int64_t parent_pid, bool preview)>;
void SetDynamicIslandSurface(IslandSurface surface);
Error RunDynamicIslandSurface(std::string_view build_mode, const std::string& state_root,
                              const std::string& webview_dir, int64_t parent_pid, bool preview);

// The floating status window's own program, installed beside the main one (in the
// build tree, the install tree and `make run` alike): a small executable with the
// toolkit and no web engine, so the island's process maps none of WebKit.
inline constexpr std::string_view kIslandProgramName = "kestrune-island";
// kIslandProgramName in the folder of the executable at exe; empty for an empty exe.
std::string IslandProgramBeside(std::string_view exe);
// The island's program beside this executable as the kernel names it; empty when
// that cannot be read.
std::string DynamicIslandProgram();
// Runs the island's program in this process's place with the island's arguments, for
// a start of this executable as "--kestrune-dynamic-island" (the switch an earlier
// build's main process started its island with); returns only when it cannot.
Error ExecDynamicIslandProgram(int64_t parent_pid, bool preview);

// "com.kestrune.desktop." and the first 8 bytes of the SHA-256 of the absolute,
// cleaned state root in hexadecimal; "com.kestrune.desktop" for a blank root.
std::string SingleInstanceIDForStateRoot(std::string_view state_root, bool lower_case);
std::string SingleInstanceID();

struct InitialWindow {
  int width = 1240;
  int height = 720;
  double zoom = 1;
};
// The saved width and height where they are above 0, and the saved zoom where it is.
InitialWindow InitialWindowFrom(const std::optional<DesktopWindowState>& saved, std::optional<double> zoom);

// What the process entry does with the main window once the other roles are ruled
// out; returns the shell's error. Set by the window program (main_window.h).
using MainWindowRunner = std::function<Error(const RuntimePaths& paths)>;

// The process entry: the three roles in order. Failures are printed to err; the
// status is 1 when a start could not open its window (no roots, the floating window
// or the window shell failing) and 0 otherwise.
int RunProcess(const std::vector<std::string>& argv, const MainWindowRunner& main_window, std::FILE* err);

}  // namespace kestrune::desktop
