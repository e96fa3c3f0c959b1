// The island runtime's state and its steps, shared by the files that build it: the
// runtime and its child (dynamic_island_runtime.cpp), the task projection
// (dynamic_island_runtime_tasks.cpp), settlement and reconciliation
// (dynamic_island_runtime_reconcile.cpp) and the actions the window files
// (dynamic_island_runtime_actions.cpp). One mutex, mu, guards all of it; nothing outside
// the runtime (the App, a controller, the notice) is ever called with it held.
#pragma once

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "desktop/island/island_host.h"
#include "desktop/island/island_runtime.h"
#include "desktop/island/island_tasks.h"
#include "event/event.h"
#include "proc/command.h"

namespace kestrune::desktop {

// The runtime's mutex, which knows its holder: the checks that nothing outside the
// runtime is called under it ask whether this thread holds it.
class IslandMutex {
 public:
  void lock() {
    m_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    m_.unlock();
  }
  bool HeldByThisThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex m_;
  std::atomic<std::thread::id> owner_{};
};

struct DynamicIslandRuntime::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(IslandRuntimeOptions o);

  const Clock& clock() const { return opts.timers->clock(); }

  IslandRuntimeOptions opts;
  bool build_on = false;

  mutable IslandMutex mu;
  DynamicIslandPaths paths;
  bool paths_resolved = false;
  DynamicIslandSettingsView settings;
  DynamicIslandSnapshotView snapshot;
  std::optional<CancelableContext> run;  // present exactly while started
  uint64_t run_seq = 0;                  // which start a timer belongs to
  std::shared_ptr<proc::Command> child;
  Time child_started_at;
  int quick_exits = 0;
  bool gave_up = false;
  Time gave_up_at;
  // Why the last try to start the window's program failed; none after a start.
  std::optional<IslandStartFailure> start_failure;
  TimerQueue::Handle relaunch_timer = 0;
  uint64_t generation = 0;
  std::string selected_task_id;
  std::function<void(std::string_view)> notice;
  TimerQueue::Handle idle_timer = 0;
  uint64_t idle_seq = 0;

  // The task table (dynamic_island_runtime_tasks.cpp) and the running reconcile pollers
  // (dynamic_island_runtime_reconcile.cpp), all under mu.
  std::map<std::string, DynamicIslandTask> tasks;
  std::map<std::string, std::string> current_by_tab;
  std::map<std::string, uint64_t> reconciling;
  uint64_t reconcile_seq = 0;
  TimerQueue::Handle watch_timer = 0;

  // The App, or nothing; calls into it are counted so that SetHost(nullptr) can wait
  // for them to end. Never called with mu held.
  std::mutex host_mu;
  std::condition_variable host_idle;
  DynamicIslandHost* host = nullptr;
  int host_calls = 0;

  Error SaveSettings(const DynamicIslandSettingsView& view);

  // ---- the host, never under mu ----
  DynamicIslandTabContext ResolveTabContext(std::string_view tab_id);
  void ShowMainWindow();
  bool EmitToMainWindow(std::string_view name, Json payload);
  void SetHost(DynamicIslandHost* h);
  template <class F>
  auto WithHost(F&& f) -> decltype(f(static_cast<DynamicIslandHost*>(nullptr)));

  // ---- tasks (dynamic_island_runtime_tasks.cpp) ----
  void HandleEvent(std::string_view tab_id, std::string_view binding_id, const event::Event& e);
  DynamicIslandTask* TaskForEventLocked(const DynamicIslandTabContext& c, const event::Event& e);
  void ProjectSelectedTaskLocked(std::string_view active_tab_id);
  void ClearTaskLocked(std::string_view active_tab_id, const DynamicIslandTaskIdentity& id);
  void NamesChanged();
  DynamicIslandTask* FindTaskLocked(std::string_view task_id);

  // ---- settlement and reconciliation (dynamic_island_runtime_reconcile.cpp) ----
  void ScheduleTaskSettlementLocked(const DynamicIslandTask& t);
  void SettleTask(uint64_t start, const std::string& task_id, uint64_t revision, const std::string& outcome);
  void ScheduleTaskReconcileLocked(const DynamicIslandTaskIdentity& id);
  void ReconcileStep(uint64_t start, uint64_t seq, DynamicIslandTaskIdentity id, Time deadline,
                     std::chrono::nanoseconds delay);
  void EndReconcile(const std::string& task_id, uint64_t seq);
  // Whether the poller of id is over.
  bool ReconcileTaskState(uint64_t start, const DynamicIslandTaskIdentity& id);
  void InvalidateTabs(const std::vector<std::string>& tab_ids);
  void InvalidateStalePrimary(std::string_view active_tab_id, const DynamicIslandTaskIdentity& id);

  // ---- actions (dynamic_island_runtime_actions.cpp) ----
  void ScheduleWatchLocked();
  void WatchStep(uint64_t start);
  void HandleAction(const DynamicIslandAction& a);
  void HandleCancel(const DynamicIslandAction& a);
  void HandleFocus(const DynamicIslandAction& a);
  void FocusTask(const std::string& tab_id, const std::string& pending_kind, const std::string& pending_id,
                 const std::string& resume_kind);
  void SaveSettingsChange(const std::function<void(DynamicIslandSettingsView&)>& change);
  // Under mu: changes the snapshot and commits it without waking.
  void ChangeAndCommit(const std::function<void()>& change);

  // The waiter threads of the children, counted so that the end can wait for them.
  std::mutex waiters_mu;
  std::condition_variable waiters_done;
  int waiters = 0;

  bool StartedLocked() const { return run && !run->ctx.Done(); }

  Error EnsurePathsLocked() {
    if (!paths_resolved) {
      RuntimePaths rp = TRY(opts.runtime_paths());
      paths = ResolveDynamicIslandPaths(rp.state_root, rp.webview_dir);
      paths_resolved = true;
    }
    return EnsurePrivateIslandDirs(paths);
  }

  // The settings file is the only truth, started or not: another process on the
  // state folder (an earlier run, a second App) may have saved a later revision since.
  void ReadSettingsLocked() { settings = ReadDynamicIslandSettings(paths.settings_path, build_on); }

  void WriteSnapshotLocked() {
    (void)WriteDynamicIslandJSON(paths.state_path, Json(snapshot));
    if (opts.committed) opts.committed(snapshot);
  }

  bool IdleLocked() const {
    return StartedLocked() && selected_task_id.empty() && snapshot.awake && !snapshot.expanded &&
           snapshot.lifecycle == "idle";
  }

  void CancelIdleSilenceLocked() {
    ++idle_seq;
    if (idle_timer != 0) opts.timers->Cancel(idle_timer);
    idle_timer = 0;
  }

  void ScheduleIdleSilenceLocked() {
    CancelIdleSilenceLocked();
    if (!IdleLocked()) return;
    uint64_t seq = ++idle_seq;
    uint64_t start = run_seq;
    uint64_t gen = snapshot.generation;
    std::weak_ptr<Impl> self = weak_from_this();
    idle_timer = opts.timers->After(kIslandIdleAwake, [self, seq, start, gen] {
      if (auto impl = self.lock()) impl->SilenceStep(seq, start, gen);
    });
  }

  void SyncIdleSilenceLocked() {
    if (IdleLocked())
      ScheduleIdleSilenceLocked();
    else
      CancelIdleSilenceLocked();
  }

  // A timer of an earlier start, of an older commit or of a cancelled silence finds
  // its notes outdated and does nothing.
  void SilenceStep(uint64_t seq, uint64_t start, uint64_t gen) {
    const std::string active = ResolveTabContext("").active_tab_id;
    std::lock_guard lock(mu);
    if (seq != idle_seq || start != run_seq || gen != snapshot.generation || !IdleLocked()) return;
    idle_timer = 0;
    snapshot.awake = false;
    ProjectSelectedTaskLocked(active);
    CommitLocked(false);
  }

  void CommitLocked(bool wake) {
    snapshot.enabled = settings.enabled;
    snapshot.auto_snap = settings.auto_snap;
    snapshot.skin = settings.skin;
    if (wake && settings.auto_wake && settings.enabled) snapshot.awake = true;
    snapshot.updated_at = clock().Now().UnixMilli();
    snapshot.generation = ++generation;
    WriteSnapshotLocked();
    SyncIdleSilenceLocked();
  }

  void LaunchChild() {
    pid_t pid = 0;
    {
      std::lock_guard lock(mu);
      if (child || !StartedLocked() || !settings.enabled || gave_up || opts.child_command->empty()) return;
      std::vector<std::string> args = *opts.child_command;
      args.insert(args.end(),
                  {"--kestrune-dynamic-island", "--kestrune-parent-pid", std::to_string(::getpid())});
      const std::string program = args[0];
      auto cmd = std::make_shared<proc::Command>(run->ctx, program);
      cmd->args = std::move(args);
      cmd->env = DynamicIslandChildEnv(Environ());
      cmd->std_in = proc::Stdio::Null();
      cmd->std_out = proc::Stdio::Inherit();
      cmd->std_err = proc::Stdio::Inherit();
      // Tried again only when the settings are saved, at "Start it again" or at the
      // next start; until then the settings page says why.
      if (std::optional<IslandStartFailure> failed = IslandProgramUnstartable(program)) {
        NoteStartFailureLocked(std::move(*failed));
        return;
      }
      if (Error err = cmd->Start()) {
        NoteStartFailureLocked({IslandStartFailure::kFailed, program, err});
        return;
      }
      start_failure.reset();
      child = cmd;
      child_started_at = clock().Now();
      pid = cmd->Pid();
      StartWaiter(cmd);
    }
    if (opts.child_started) opts.child_started(pid);
  }

  void NoteStartFailureLocked(IslandStartFailure failed) {
    log::Warn("desktop: the floating window's program could not be started",
              {{"program", failed.program}, {"reason", IslandStartFailureWords(failed)}});
    start_failure = std::move(failed);
  }

  void StartWaiter(std::shared_ptr<proc::Command> cmd) {
    {
      std::lock_guard lock(waiters_mu);
      ++waiters;
    }
    std::thread([self = shared_from_this(), cmd = std::move(cmd)] {
      self->AwaitChild(cmd);
      std::lock_guard lock(self->waiters_mu);
      if (--self->waiters == 0) self->waiters_done.notify_all();
    }).detach();
  }

  void AwaitChild(const std::shared_ptr<proc::Command>& cmd) {
    (void)cmd->Wait();
    pid_t pid = cmd->Pid();
    {
      std::lock_guard lock(mu);
      // A child taken by Stop or by a disabling save was ended on purpose.
      if (child == cmd) {
        child.reset();
        if (StartedLocked() && settings.enabled) ScheduleRelaunchLocked();
      }
    }
    if (opts.child_ended) opts.child_ended(pid);
  }

  // A child that cannot start (no display, no web view) exits at once: each quick
  // exit doubles the wait, and after five in a row the island gives up.
  void ScheduleRelaunchLocked() {
    if (clock().Since(child_started_at) < kIslandQuickExit)
      ++quick_exits;
    else
      quick_exits = 0;
    if (quick_exits >= kIslandQuickExitLimit) {
      gave_up = true;
      gave_up_at = clock().Now();
      log::Warn("dynamic island child keeps exiting; not restarting");
      return;
    }
    std::chrono::nanoseconds delay = kIslandRelaunchDelay;
    for (int i = 1; i < quick_exits && delay < kIslandLongestRelaunchDelay; ++i) delay *= 2;
    delay = std::min<std::chrono::nanoseconds>(delay, kIslandLongestRelaunchDelay);
    std::weak_ptr<Impl> self = weak_from_this();
    uint64_t start = run_seq;
    relaunch_timer = opts.timers->After(delay, [self, start] {
      auto impl = self.lock();
      if (!impl) return;
      {
        std::lock_guard lock(impl->mu);
        if (start != impl->run_seq) return;
        impl->relaunch_timer = 0;
      }
      impl->LaunchChild();
    });
  }

  void CancelRelaunchLocked() {
    if (relaunch_timer != 0) opts.timers->Cancel(relaunch_timer);
    relaunch_timer = 0;
  }

  static void Kill(const std::shared_ptr<proc::Command>& cmd) {
    if (cmd) (void)cmd->Signal(SIGKILL);
  }

  void StopChild() {
    std::shared_ptr<proc::Command> taken;
    {
      std::lock_guard lock(mu);
      CancelRelaunchLocked();
      taken = std::move(child);
      child.reset();
    }
    Kill(taken);
  }

  void WaitWaiters() {
    std::unique_lock lock(waiters_mu);
    waiters_done.wait(lock, [&] { return waiters == 0; });
  }
};

template <class F>
auto DynamicIslandRuntime::Impl::WithHost(F&& f) -> decltype(f(static_cast<DynamicIslandHost*>(nullptr))) {
  DynamicIslandHost* h = nullptr;
  {
    std::lock_guard lock(host_mu);
    h = host;
    if (h != nullptr) ++host_calls;
  }
  struct Done {
    Impl* self;
    bool counted;
    ~Done() {
      if (!counted) return;
      std::lock_guard lock(self->host_mu);
      if (--self->host_calls == 0) self->host_idle.notify_all();
    }
  } done{this, h != nullptr};
  return f(h);
}

}  // namespace kestrune::desktop
