// The floating status window's part of the process entry, in a file of its own: the
// island's program links it and not the main window's roles (the git runner, the
// bots' commands), which would bring the whole workbench into it.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/filepath.h"
#include "base/format.h"
#include "desktop/core/build_settings.h"
#include "desktop/entry.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {

namespace {

std::mutex island_mu;
IslandSurface island_surface;

}  // namespace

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
  std::lock_guard lock(island_mu);
  island_surface = std::move(surface);
}

Error RunDynamicIslandSurface(std::string_view build_mode, const std::string& state_root,
                              const std::string& webview_dir, int64_t parent_pid, bool preview) {
  if (!DynamicIslandEnabledInBuild(build_mode)) return Error::New("dynamic island is disabled in this build");
  if (parent_pid <= 0 && !preview) return Error::New("dynamic island child requires a live parent process");
  IslandSurface surface;
  {
    std::lock_guard lock(island_mu);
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
  return Errorf("cannot start the floating window's program %s: %w", program,
                fileutil::SystemErrnoError(errno));
}

}  // namespace kestrune::desktop
