/*
 * Runs the floating window as a child process and feeds it through files: each commit stamps the
 * in-memory snapshot with a new generation and writes it to the state path. StartWith reads the
 * settings, writes a fresh snapshot and launches the child; a detached waiter thread per child
 * notices its end and, while the runtime is started and enabled, arms a delayed relaunch. Timer
 * callbacks and waiters run beside the caller's threads, so shared state sits behind one mutex,
 * and sequence numbers tell a late callback that its start or wait is over. Process callbacks and
 * kills happen after that mutex is released.
 */
#include "desktop/island_runtime.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "proc/command.h"

namespace kestrune::desktop {

namespace {

// Variables with other names are withheld from the child. The list is matched on the whole name,
// so LANG passes and LANGUAGE does not, while the two prefixes admit whole families such as
// LC_ALL.
bool AllowedInIslandChild(std::string_view name) {
  static constexpr std::string_view kNames[] = {"DISPLAY",
                                                "WAYLAND_DISPLAY",
                                                "XAUTHORITY",
                                                "DBUS_SESSION_BUS_ADDRESS",
                                                "HOME",
                                                "USER",
                                                "LOGNAME",
                                                "PATH",
                                                "LANG",
                                                "KESTRUNE_HOME",
                                                "KESTRUNE_STATE_HOME",
                                                "KESTRUNE_CACHE_HOME"};
  if (name.starts_with("XDG_") || name.starts_with("LC_")) return true;
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// This executable as the kernel names it; empty when that cannot be read.
std::vector<std::string> IslandThisExecutable() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return {std::string(buf, static_cast<size_t>(n))};
}

}  // namespace

// Keeps the allowed entries in their order and drops an entry without "=". A GDK_BACKEND of the
// parent is not on the list, so the child gets one only from the line added below.
std::vector<std::string> DynamicIslandChildEnv(const std::vector<std::string>& environ) {
  std::vector<std::string> env;
  bool wayland = false;
  for (const std::string& kv : environ) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos || !AllowedInIslandChild(std::string_view(kv).substr(0, eq))) continue;
    // An empty value counts as no Wayland: "WAYLAND_DISPLAY=" has its "=" at 15 and a size of 16,
    // and 16 < 16 is false.
    if (kv.starts_with("WAYLAND_DISPLAY=")) wayland = eq + 1 < kv.size();
    env.push_back(kv);
  }
  if (wayland) env.push_back("GDK_BACKEND=x11");
  env.push_back("KESTRUNE_DYNAMIC_ISLAND_CHILD=1");
  return env;
}

bool DynamicIslandProcessAlive(int pid) {
  // To kill, 0 and negative ids mean process groups, so they are turned away before the call.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks that the process can be signalled. A process that
  // has ended but is not yet reaped still counts as alive.
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;  // it exists but is another user's
}

// Held by shared_ptr so that waiter threads can keep the state alive with a strong reference,
// while timers hold a weak one and do nothing once it is gone.
struct DynamicIslandRuntime::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(IslandRuntimeOptions o) : opts(std::move(o)) {
    build_on =
        opts.build_mode ? DynamicIslandEnabledInBuild(*opts.build_mode) : DynamicIslandEnabledInBuild();
    if (!opts.runtime_paths) opts.runtime_paths = [] { return CurrentDesktopRuntimePaths(); };
    // Filled in only when no command was given. A command that is present but empty stays empty,
    // and LaunchChild then starts nothing.
    if (!opts.child_command) opts.child_command = IslandThisExecutable();
    if (!opts.timers) opts.timers = std::make_shared<TimerQueue>();
    settings = DefaultDynamicIslandSettings(build_on);
    // Needs the two steps before it: clock() reads opts.timers, and the snapshot is derived from
    // the settings.
    snapshot = DefaultDynamicIslandSnapshot(settings, clock());
  }

  const Clock& clock() const { return opts.timers->clock(); }

  IslandRuntimeOptions opts;
  bool build_on = false;

  // Guards the fields below it down to idle_seq. Methods ending in Locked expect it to be held; it
  // is not recursive, so the methods that take it themselves must be called without it.
  mutable std::mutex mu;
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
  TimerQueue::Handle relaunch_timer = 0;
  // Last number given to a snapshot. It is not reset by a new start, so snapshots of a later start
  // continue the count.
  uint64_t generation = 0;
  std::string selected_task_id;
  std::function<void(std::string_view)> notice;
  TimerQueue::Handle idle_timer = 0;
  // Changes whenever the silence wait is cancelled or armed, which outdates a callback that has
  // already fired and is waiting for mu.
  uint64_t idle_seq = 0;

  // The waiter threads of the children, counted so that the end can wait for them.
  std::mutex waiters_mu;
  std::condition_variable waiters_done;
  int waiters = 0;

  // False also when the parent context has ended, even though run is still present until Stop.
  bool StartedLocked() const { return run && !run->ctx.Done(); }

  // The paths are resolved once, and a failure leaves them unresolved so that the next call tries
  // again. The directories are ensured on every call.
  Error EnsurePathsLocked() {
    if (!paths_resolved) {
      RuntimePaths rp = TRY(opts.runtime_paths());
      paths = ResolveDynamicIslandPaths(rp.state_root, rp.webview_dir);
      paths_resolved = true;
    }
    return EnsurePrivateIslandDirs(paths);
  }

  // A failed write is dropped: the snapshot in memory stays ahead of the file until a later write,
  // which carries the whole snapshot again.
  void WriteSnapshotLocked() { (void)WriteDynamicIslandJSON(paths.state_path, Json(snapshot)); }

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
    // Taken from the snapshot as just committed, so any later commit makes this timer outdated.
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
    std::lock_guard lock(mu);
    if (seq != idle_seq || start != run_seq || gen != snapshot.generation || !IdleLocked()) return;
    idle_timer = 0;
    snapshot.awake = false;
    // Passes no wake, since with auto_wake set a waking commit would undo the line above.
    CommitLocked(false);
  }

  // Settings fields, time and generation are stamped here, so whatever a caller put in them is
  // overwritten. The silence timer is synced last because it notes the new generation; each commit
  // thus restarts the idle wait.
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
      // Makes extra calls harmless: a relaunch timer that fires after a save has already launched
      // a child finds child set and leaves.
      if (child || !StartedLocked() || !settings.enabled || gave_up || opts.child_command->empty()) return;
      std::vector<std::string> args = *opts.child_command;
      args.insert(args.end(),
                  {"--kestrune-dynamic-island", "--kestrune-parent-pid", std::to_string(::getpid())});
      auto cmd = std::make_shared<proc::Command>(run->ctx, args[0]);
      cmd->args = std::move(args);
      cmd->env = DynamicIslandChildEnv(Environ());
      cmd->std_in = proc::Stdio::Null();
      cmd->std_out = proc::Stdio::Inherit();
      cmd->std_err = proc::Stdio::Inherit();
      if (cmd->Start()) return;  // tried again only when the settings are saved or at the next start
      child = cmd;
      child_started_at = clock().Now();
      pid = cmd->Pid();
      // Started while mu is held, so even a child that exits at once is not examined by its waiter
      // before child and child_started_at are set.
      StartWaiter(cmd);
    }
    // Called without mu, so the callback may use the runtime.
    if (opts.child_started) opts.child_started(pid);
  }

  void StartWaiter(std::shared_ptr<proc::Command> cmd) {
    {
      // Taken here while mu is held; the waiter thread takes the two one after the other, so no
      // path locks them in the opposite order.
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
        // Cleared before the relaunch is arranged, or LaunchChild would take the ended child for a
        // running one.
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
      log::Warn("dynamic island child keeps exiting; not restarting");
      return;
    }
    std::chrono::nanoseconds delay = kIslandRelaunchDelay;
    // The first quick exit waits the base delay, the second twice, the third four times and the
    // fourth eight times that, up to the cap. The last doubling may overshoot the cap, which the
    // min below trims.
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
      // Runs after the lock is released because LaunchChild takes mu itself. A Stop that slips in
      // between is caught by its started check.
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

  // Taking child out under the lock tells its waiter that the end was intended, so no relaunch
  // follows. It does not wait for the exit; the waiter thread reaps the process.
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

  // Must be called without mu, which a waiter needs to finish, and not from a waiter thread, which
  // would wait for itself.
  void WaitWaiters() {
    std::unique_lock lock(waiters_mu);
    waiters_done.wait(lock, [&] { return waiters == 0; });
  }
};

DynamicIslandRuntime::DynamicIslandRuntime(IslandRuntimeOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

DynamicIslandRuntime::~DynamicIslandRuntime() {
  Stop();
  // Stop waits only when it took a child itself; one killed earlier by a disabling save may still
  // have its waiter running.
  impl_->WaitWaiters();
  // A timer running now may hold the last reference to the state; the queue must not
  // end on its own thread then, so it ends here, after the state is let go.
  std::shared_ptr<TimerQueue> timers = impl_->opts.timers;
  impl_.reset();
}

void DynamicIslandRuntime::Start(shell::Window&) {
  StartWith(Context::Background());
}

void DynamicIslandRuntime::StartWith(const Context& parent) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (!m.build_on) {
      m.settings = DefaultDynamicIslandSettings(false);
      m.snapshot = DefaultDynamicIslandSnapshot(m.settings, m.clock());
      return;
    }
    // A second start without a Stop between them changes nothing.
    if (m.run) return;
    if (m.EnsurePathsLocked()) return;  // off until the next start
    m.settings = ReadDynamicIslandSettings(m.paths.settings_path, m.build_on);
    m.snapshot = DefaultDynamicIslandSnapshot(m.settings, m.clock());
    m.selected_task_id.clear();
    m.run = WithCancel(parent);
    // Outdates timers left from an earlier start.
    ++m.run_seq;
    m.quick_exits = 0;
    m.gave_up = false;
    // The window always starts from a fresh, task-less state.
    m.snapshot.generation = ++m.generation;
    m.WriteSnapshotLocked();
  }
  m.LaunchChild();
}

void DynamicIslandRuntime::Stop() {
  Impl& m = *impl_;
  std::shared_ptr<proc::Command> taken;
  {
    std::lock_guard lock(m.mu);
    m.CancelIdleSilenceLocked();
    m.CancelRelaunchLocked();
    if (m.run) {
      m.run->cancel();
      m.run.reset();
      ++m.run_seq;
    }
    taken = std::move(m.child);
    m.child.reset();
  }
  // Killing and waiting come after mu is released, since the waiter locks mu before it can count
  // itself out.
  Impl::Kill(taken);
  // The killed child is reaped before Stop returns, so none outlives the runtime.
  if (taken) m.WaitWaiters();
}

Result<DynamicIslandSettingsView> DynamicIslandRuntime::Settings() {
  std::lock_guard lock(impl_->mu);
  TRY(impl_->EnsurePathsLocked());
  return impl_->settings;
}

// Saves both files or reports an error, and changes the held settings and snapshot only after both
// writes succeed. Disabling ends the child but leaves the runtime started, so a later enabling
// save can launch it again.
Error DynamicIslandRuntime::SetSettings(const DynamicIslandSettingsView& view) {
  Impl& m = *impl_;
  DynamicIslandSettingsView next = NormalizeDynamicIslandSettings(view, m.build_on);
  {
    std::lock_guard lock(m.mu);
    TRY(m.EnsurePathsLocked());
    // Refuses a save based on outdated settings: with revision 4 held, a save carrying 4 is stored
    // as 5, and another still carrying 4 then fails.
    if (next.revision != m.settings.revision)
      return Error::New("dynamic island settings changed; reload before saving");
    next.revision = m.settings.revision + 1;
    DynamicIslandSnapshotView snap = m.snapshot;
    snap.enabled = next.enabled;
    snap.auto_snap = next.auto_snap;
    snap.skin = next.skin;
    if (!next.enabled) snap.awake = snap.expanded = false;
    snap.generation = ++m.generation;
    snap.updated_at = m.clock().Now().UnixMilli();
    // Settings go first because the window rereads them when a new snapshot arrives; on failure
    // the number is given back, still under the lock.
    if (Error err = WriteDynamicIslandJSON(m.paths.settings_path, Json(next))) {
      --m.generation;
      return err;
    }
    // When the snapshot cannot be written, the previous settings are put back in their file to
    // match what memory still holds.
    if (Error err = WriteDynamicIslandJSON(m.paths.state_path, Json(snap))) {
      (void)WriteDynamicIslandJSON(m.paths.settings_path, Json(m.settings));
      --m.generation;
      return err;
    }
    m.settings = next;
    m.snapshot = snap;
    // A save is the user's word that the window may be tried again.
    m.quick_exits = 0;
    m.gave_up = false;
    // The new generation has outdated any silence timer, so it is armed again or cancelled to suit
    // the saved state.
    m.SyncIdleSilenceLocked();
  }
  if (next.enabled)
    m.LaunchChild();
  else
    m.StopChild();
  return {};
}

void DynamicIslandRuntime::SetNotice(std::function<void(std::string_view code)> notice) {
  std::lock_guard lock(impl_->mu);
  impl_->notice = std::move(notice);
}

void DynamicIslandRuntime::Notice(std::string_view code) {
  std::function<void(std::string_view)> notice;
  {
    std::lock_guard lock(impl_->mu);
    // Copied so that it runs without mu and may call the runtime. A notice copied just before
    // SetNotice replaces it can still run afterwards.
    notice = impl_->notice;
  }
  if (notice) notice(code);
}

// The change runs with mu held, so it must not call the runtime's locking methods, or it would
// deadlock.
void DynamicIslandRuntime::Update(const std::function<void(DynamicIslandSnapshotView&)>& change, bool wake) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->paths_resolved) return;  // never started: nothing to write to
  change(impl_->snapshot);
  impl_->CommitLocked(wake);
}

DynamicIslandSnapshotView DynamicIslandRuntime::Snapshot() const {
  std::lock_guard lock(impl_->mu);
  return impl_->snapshot;
}

std::shared_ptr<DynamicIslandRuntime> NewDynamicIslandRuntime(IslandRuntimeOptions options) {
  return std::make_shared<DynamicIslandRuntime>(std::move(options));
}

}  // namespace kestrune::desktop
