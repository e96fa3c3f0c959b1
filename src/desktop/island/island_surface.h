// The floating status window's own process: what it draws from the snapshot the main
// process wrote (pill, card or asleep dot, in the desktop language), what the person
// does on it (clicks filed as actions, drags, snaps, sizes and re-placings of the
// window, its context menu), the polls of the snapshot and the language, the watch
// that ends it with its parent, and the run of the island's native window.
//
//   SetDynamicIslandSurface(RunDynamicIslandWindow);   // the program's entry does this
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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
#include "desktop/island/island_files.h"
#include "desktop/island/island_geometry.h"
#include "platform/shell/island_window.h"

namespace kestrune::desktop {

inline constexpr shell::Size kIslandInitialSize{124, 54};
inline constexpr shell::Size kIslandLeastSize{124, 54};
inline constexpr shell::Size kIslandLargestSize{460, 440};
// How far below the top of the main screen the island first sits.
inline constexpr int kIslandDefaultTop = 12;
// How often the snapshot is read, and every how many reads the desktop language too.
inline constexpr std::chrono::milliseconds kIslandSnapshotEvery{180};
inline constexpr int kIslandLanguageEveryPolls = 5;

// The context menu's titles, already in the user's language, and its two states.
struct DynamicIslandContextMenuView {
  std::string primary, wake, silence, auto_snap, reset, settings, disable;
  bool awake = false;
  bool auto_snap_on = false;
};

// The menu's eight entries: primary, silence or wake, the auto-snap check, reset, a
// separator, settings, a separator, disable.
std::vector<shell::IslandMenuEntry> DynamicIslandMenuEntries(const DynamicIslandContextMenuView& view);
// The menu in the active language for what the snapshot shows.
DynamicIslandContextMenuView DynamicIslandMenuView(const DynamicIslandSnapshotView& s);

// What the island shows for a snapshot, in the active language: the asleep dot, the
// pill, or the pill over its card; failure (what the last action that did not reach
// the main process said) under them, unless empty.
shell::IslandDrawing DynamicIslandDrawing(const DynamicIslandSnapshotView& s, const std::string& failure);
// The action a click on the island itself files for the snapshot; none when it does
// nothing (an expanded island without a task).
std::optional<std::string> DynamicIslandClickAction(const DynamicIslandSnapshotView& s);

class DynamicIslandWindow {
 public:
  // poll_every is how often the snapshot is read while the window is open; a test that
  // drives every read itself passes one far longer than it runs.
  DynamicIslandWindow(DynamicIslandPaths paths, int64_t parent_pid,
                      std::chrono::milliseconds poll_every = kIslandSnapshotEvery);
  // Joins the parent watch.
  ~DynamicIslandWindow();

  // The shell's hooks: the window methods work from Startup on; Open then draws the
  // first snapshot, gives the window its first size and shows it, and starts the polls
  // and the worker that takes what the person does.
  void Startup(shell::Window& window);
  void Open();
  void Shutdown();
  // Joins the island's threads once the window's loop has ended.
  void Stopped();
  // What the person does on the window, each handed to the island's own worker in
  // order, so that the toolkit's thread never waits for a file.
  shell::IslandInput Input();

  DynamicIslandSnapshotView Snapshot() const;
  // The desktop language the user's settings file names ("" for the system's), read
  // again while the island runs only once the file changed: a change is taken at once,
  // the window retitled in it.
  std::string FollowedLanguage();
  Error Action(const std::string& name, const std::string& task_id, const std::string& binding_id,
               const std::string& submission_id, uint64_t generation, uint64_t run_generation);
  void MoveBy(int dx, int dy);
  Error SnapToEdge(int velocity_x);
  Error ResetPosition();
  bool ShowContextMenu(const DynamicIslandContextMenuView& view);
  Error RememberPosition();
  void Resize(int width, int height);

  // Reads the snapshot (and every few reads the language) and draws what changed.
  void Poll();
  // Files name for the task the last snapshot showed; a failure is shown under the
  // island until an action reaches the main process.
  void Act(const std::string& name);
  DynamicIslandSnapshotView LastSnapshot() const;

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
  void Redraw();
  // Runs job on the worker after the jobs before it.
  void Post(std::function<void()> job);
  void Work();
  void FlushMove();

  const DynamicIslandPaths paths_;
  const int64_t parent_pid_;
  const std::chrono::milliseconds poll_every_;
  std::atomic<shell::Window*> window_{nullptr};
  std::function<void()> watch_looked_;

  // The desktop language the island last took, and the configuration file's state
  // when it read it: read again only once the file changed.
  std::mutex language_mu_;
  std::string language_read_;
  std::optional<std::string> language_;  // none before the first read

  // Guards only the two below; never held across a window call or a file write.
  std::mutex mu_;
  shell::Size last_size_;
  DynamicIslandPosition last_position_;

  // The last snapshot read and the last failure said; held only to copy them.
  mutable std::mutex snap_mu_;
  std::optional<DynamicIslandSnapshotView> snap_;
  std::string failure_;
  // Counted by whichever thread polls: the poll loop, and a caller asking at once.
  std::atomic<int> polls_{0};
  // Held while a drawing is made and handed to the window, never by the toolkit's thread.
  std::mutex draw_mu_;

  // The worker's queue, and the drag's moves not yet made.
  std::mutex work_mu_;
  std::condition_variable work_cv_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  int move_dx_ = 0, move_dy_ = 0;
  bool move_queued_ = false;
  bool remember_queued_ = false;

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
                                        const std::function<void(shell::IslandOptions&)>& adjust);

// The native window's options over island.
shell::IslandOptions DynamicIslandShellOptions(DynamicIslandWindow& island);

}  // namespace kestrune::desktop
