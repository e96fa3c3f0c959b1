// The floating status window's own process: the page it serves, the object bound for
// that page (reading the exchange files, filing the user's actions, moving, snapping,
// sizing and re-placing the window, its context menu), the watch that ends it with
// its parent, and the run of the window shell with the island's window options.
//
//   SetDynamicIslandSurface(RunDynamicIslandWindow);   // the program's entry does this
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "desktop/island_files.h"
#include "desktop/island_geometry.h"
#include "platform/shell/shell.h"

namespace kestrune::desktop {

inline constexpr shell::Size kIslandInitialSize{124, 54};
inline constexpr shell::Size kIslandLeastSize{124, 54};
inline constexpr shell::Size kIslandLargestSize{460, 440};
// How far below the top of the main screen the island first sits.
inline constexpr int kIslandDefaultTop = 12;
inline constexpr std::string_view kIslandPageFlag = "<script>window.__KESTRUNE_DYNAMIC_ISLAND__=true</script>";

// The context menu's titles, already in the user's language, and its two states.
struct DynamicIslandContextMenuView {
  std::string primary, wake, silence, auto_snap, reset, settings, disable;
  bool awake = false;
  bool auto_snap_on = false;
};
Error FromJson(const Json& j, DynamicIslandContextMenuView* out);

// The menu's eight entries: primary, silence or wake, the auto-snap check, reset, a
// separator, settings, a separator, disable.
std::vector<shell::IslandMenuEntry> DynamicIslandMenuEntries(const DynamicIslandContextMenuView& view);

// Serves GET "/" and "/index.html" as files' "index.html" with the island flag after
// its first "<head>", never cached; everything else goes to next.
shell::Middleware DynamicIslandAssetMiddleware(shell::Files files);

class DynamicIslandWindow {
 public:
  DynamicIslandWindow(DynamicIslandPaths paths, int64_t parent_pid);
  // Joins the parent watch.
  ~DynamicIslandWindow();

  // The shell's hooks: the window methods work from Startup on.
  void Startup(shell::Window& window);
  void DomReady();
  void Shutdown();
  // The methods bound for the island page.
  shell::Methods Methods();

  DynamicIslandSnapshotView Snapshot() const;
  Json StartupSettings() const;
  // The startup settings as the page reads them again while it runs: a change of the
  // desktop language is taken at once, the window retitled in it.
  Json FollowedSettings();
  void EnsureTransparent();
  Error Action(const std::string& name, const std::string& task_id, const std::string& binding_id,
               const std::string& submission_id, uint64_t generation, uint64_t run_generation);
  void MoveBy(int dx, int dy);
  Error SnapToEdge(int velocity_x);
  Error ResetPosition();
  bool ShowContextMenu(const DynamicIslandContextMenuView& view);
  Error RememberPosition();
  void Resize(int width, int height);

  // Told each time the parent watch has looked (tests wait on it).
  void SetWatchLooked(std::function<void()> looked) { watch_looked_ = std::move(looked); }

 private:
  struct Anchor {
    DynamicIslandPosition position;
    bool ok = false;
  };
  shell::Window* window() const { return window_.load(std::memory_order_acquire); }
  shell::IslandNative* native() const;
  void WatchParent(const Context& ctx);
  Anchor CurrentPositionAnchor();
  bool RestorePositionAnchor(const DynamicIslandPosition& position);
  void PlaceAtDefaultPosition(int width);
  std::vector<IslandScreenArea> NativeScreens();

  const DynamicIslandPaths paths_;
  const int64_t parent_pid_;
  std::atomic<shell::Window*> window_{nullptr};
  std::function<void()> watch_looked_;

  // The desktop language the island last took, and the configuration file's state
  // when it read it: read again only once the file changed.
  std::mutex language_mu_;
  std::string language_read_;
  std::optional<std::string> language_;  // none before the first read
  Json settings_;

  // Guards only the two below; never held across a window call or a file write.
  std::mutex mu_;
  shell::Size last_size_;
  DynamicIslandPosition last_position_;

  std::unique_ptr<TaskGroup> tasks_;
};

// The island process's run, for SetDynamicIslandSurface: refuses a switched-off
// build and a child without a parent, takes the state root's surface lease (another
// holder ends this run quietly) and runs the window until it ends; adjust changes
// the shell's options last (the entry's automation switch).
Error RunDynamicIslandWindow(const std::string& state_root, const std::string& webview_dir, int64_t parent_pid,
                             bool preview);
Error RunDynamicIslandWindowWithOptions(const std::string& state_root, const std::string& webview_dir,
                                        int64_t parent_pid, bool preview,
                                        const std::function<void(shell::Options&)>& adjust);

// The shell's options of the island window over island.
shell::Options DynamicIslandShellOptions(DynamicIslandWindow& island, const std::string& webview_dir);

}  // namespace kestrune::desktop
