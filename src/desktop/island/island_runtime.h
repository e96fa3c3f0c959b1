// The main process's half of the floating status window: it holds the island
// settings and snapshot, keeps them in the exchange files (island_files.h), runs the
// window as a child process (the island's own program, kestrune-island) and brings it
// back when it dies (with a back-off, and not at all after five quick exits in a row),
// serves the settings to the page, puts an awake, idle island to sleep after a few
// quiet seconds, projects the tabs' events into tasks (island_tasks.h) that settle
// and are reconciled with their controllers, and carries out the actions the window
// files.
//
//   auto island = NewDynamicIslandRuntime({});   // AppServices::Program() does this
//   island->Start(window);                       // at sign-in: files, child
//   island->Stop();                              // first at shutdown: child killed
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/timer_queue.h"
#include "desktop/core/services.h"
#include "desktop/entry.h"
#include "desktop/island/island_files.h"
#include "desktop/island/island_tasks.h"

namespace kestrune::desktop {

struct IslandRuntimeOptions {
  // The build switch's value (DynamicIslandBuildMode() when unset).
  std::optional<std::string> build_mode;
  // Where the state root is (CurrentDesktopRuntimePaths when unset).
  std::function<Result<RuntimePaths>()> runtime_paths;
  // The child's program and first arguments, to which "--kestrune-dynamic-island",
  // "--kestrune-parent-pid" and this process's id are added. Unset: the island's own
  // program beside this executable (DynamicIslandProgram). Empty: no child is started.
  std::optional<std::vector<std::string>> child_command;
  // Runs the idle silence and the relaunch delays (a queue over the system clock when
  // unset); its clock also times the child's runs and stamps the snapshots.
  std::shared_ptr<TimerQueue> timers;
  // Told when a child was started and when its end was handled (tests wait on these).
  std::function<void(pid_t)> child_started;
  std::function<void(pid_t)> child_ended;
  // Stands in for the host's tab contexts (tests); unset, the host set by SetHost.
  std::function<DynamicIslandTabContext(std::string_view tab_id)> tab_context;
  DynamicIslandSettlementDurations settlement;
  // Told of every snapshot written, under the runtime's lock (tests follow the states
  // on it and must not call the runtime from it).
  std::function<void(const DynamicIslandSnapshotView&)> committed;
};

// A save made against settings changed since the page read them (from the window's own
// menu, or another process); the page knows it by its kind (the error reply's), reads
// the settings again and asks for the change once more, without reading the words.
inline const Error kErrDynamicIslandSettingsChanged = Error::New("dynamic island settings changed; reload before saving");
inline constexpr std::string_view kDynamicIslandSettingsChangedReply = "island-settings-changed";

inline constexpr std::chrono::milliseconds kIslandRelaunchDelay{900};
inline constexpr std::chrono::seconds kIslandLongestRelaunchDelay{60};
// A child that ran for less than this counts as a quick exit; five in a row end the
// relaunches until the settings are saved or the runtime starts again.
inline constexpr std::chrono::seconds kIslandQuickExit{10};
inline constexpr int kIslandQuickExitLimit = 5;
inline constexpr std::chrono::seconds kIslandIdleAwake{8};
// The reconcile poller's first delay, doubled up to the longest, for at most the limit.
inline constexpr std::chrono::milliseconds kIslandReconcileDelay{750};
inline constexpr std::chrono::seconds kIslandReconcileLongestDelay{5};
inline constexpr std::chrono::hours kIslandReconcileLimit{1};
// How often the actions directory is looked at, and the largest action file read.
inline constexpr std::chrono::milliseconds kIslandActionPoll{120};
inline constexpr size_t kIslandActionFileLimit = 4096;
// An action is fresh from at most this long ago to at most this far ahead.
inline constexpr std::chrono::seconds kIslandActionMaxAge{30};
inline constexpr std::chrono::seconds kIslandActionMaxAhead{5};

// The child's environment from this process's ("K=V" entries): only what a window
// process needs (display, session bus, home, user, locale, path, the state roots),
// GDK_BACKEND=x11 under a Wayland display (the island places its own window, which
// only X11 allows), and "KESTRUNE_DYNAMIC_ISLAND_CHILD=1" last. Credentials a user
// exported stay out.
std::vector<std::string> DynamicIslandChildEnv(const std::vector<std::string>& environ);


// Why the window's own program could not be started.
struct IslandStartFailure {
  enum Kind { kMissing, kNotRunnable, kFailed };
  Kind kind = kFailed;
  std::string program;
  Error detail;  // kFailed: the system's error, with its errno
};
// Missing, or not a file this process may run: what would stop the program before
// it is tried; none when it looks runnable.
std::optional<IslandStartFailure> IslandProgramUnstartable(const std::string& program);
// The failure in the interface's words, naming the program.
std::string IslandStartFailureWords(const IslandStartFailure& failure);

class DynamicIslandRuntime final : public DynamicIsland {
 public:
  explicit DynamicIslandRuntime(IslandRuntimeOptions options);
  // Stops and waits until every child it started has been reaped.
  ~DynamicIslandRuntime() override;

  void Start(shell::Window& window) override;
  // Start with the context the runtime's tasks derive from.
  void StartWith(const Context& parent);
  void Stop() override;
  Result<DynamicIslandSettingsView> Settings() override;
  Error SetSettings(const DynamicIslandSettingsView& view) override;
  void SetNotice(std::function<void(std::string_view code)> notice) override;
  void HandleEvent(std::string_view tab_id, std::string_view binding_id, const event::Event& e) override;
  void InvalidateTabs(const std::vector<std::string>& tab_ids) override;
  void NamesChanged() override;
  void SetHost(DynamicIslandHost* host) override;
  std::optional<int64_t> WindowGaveUpAt() override;
  std::optional<std::string> WindowStartFailure() override;
  Error RestartWindow() override;
  // Tells the main window about a notice code (never under the runtime's lock).
  void Notice(std::string_view code);

  // Changes the snapshot and writes it (the task projection and the actions do their
  // changes through this); wake wakes the island when the settings let task events
  // wake it.
  void Update(const std::function<void(DynamicIslandSnapshotView&)>& change, bool wake);
  DynamicIslandSnapshotView Snapshot() const;
  // Whether this thread holds the runtime's lock: nothing outside the runtime may be
  // called while it does.
  bool LockHeldByThisThread() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

std::shared_ptr<DynamicIslandRuntime> NewDynamicIslandRuntime(IslandRuntimeOptions options);

}  // namespace kestrune::desktop
