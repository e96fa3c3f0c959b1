/*
 * Runs the floating status window as a child process and keeps the settings and snapshot files
 * through which the two talk. A start loads the settings, writes a fresh snapshot and arms the
 * watch for the window's action files before it launches the child; a stop cancels the timers and
 * the run, then kills the child. State sits in one shared Impl guarded by mu: the calls ending in
 * Locked are made with it held, while launching, killing and notices wait until it is released.
 * run_seq tells one run from the next, and generation numbers the snapshots.
 */
#include "desktop/island/island_runtime.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "desktop/island/island_runtime_impl.h"
#include "fileutil/os_error.h"
#include "fileutil/sibling.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "platform/shell/bridge.h"
#include "proc/command.h"

namespace kestrune::desktop {

namespace {

// Only variables that pass here reach the child; a new one it needs has to be added to this list.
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
  // Names outside the two prefix families must match in full, so "HOME" passes and "HOMEDIR" does
  // not.
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The island's own program beside this executable; empty when this one's path
// cannot be read.
std::vector<std::string> IslandProgramCommand() {
  std::string program = DynamicIslandProgram();
  if (program.empty()) return {};
  return {std::move(program)};
}

}  // namespace

// An empty result means only that no obstacle was found beforehand; the launch itself can still
// fail.
std::optional<IslandStartFailure> IslandProgramUnstartable(const std::string& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    // A missing file and a path that runs through a non-directory both count as missing. Other
    // errors, such as a folder that may not be searched, keep their errno as the detail.
    if (errno == ENOENT || errno == ENOTDIR)
      return IslandStartFailure{IslandStartFailure::kMissing, program, {}};
    return IslandStartFailure{IslandStartFailure::kFailed, program, fileutil::SystemErrnoError(errno)};
  }
  // The regular-file test is needed beside access, because a directory with its execute bit set
  // passes X_OK.
  if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
    return IslandStartFailure{IslandStartFailure::kNotRunnable, program, {}};
  return std::nullopt;
}

std::string IslandStartFailureWords(const IslandStartFailure& failure) {
  switch (failure.kind) {
    case IslandStartFailure::kMissing:
      return i18n::SayF(i18n::text::kIslandProgramMissingFmt, failure.program);
    case IslandStartFailure::kNotRunnable:
      return i18n::SayF(i18n::text::kIslandProgramNotRunnableFmt, failure.program);
    case IslandStartFailure::kFailed:
      // Leaves the switch for the shared return below, the one wording that includes the failure's
      // detail.
      break;
  }
  return i18n::SayF(i18n::text::kIslandProgramFailedFmt, failure.program, failure.detail);
}

std::vector<std::string> DynamicIslandChildEnv(const std::vector<std::string>& environ) {
  std::vector<std::string> env;
  bool wayland = false;
  for (const std::string& kv : environ) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos || !AllowedInIslandChild(std::string_view(kv).substr(0, eq))) continue;
    // An empty value does not count as a Wayland session: in "WAYLAND_DISPLAY=" the sign is at 15
    // and the size is 16, so 16 < 16 is false.
    if (kv.starts_with("WAYLAND_DISPLAY=")) wayland = eq + 1 < kv.size();
    env.push_back(kv);
  }
  // Makes GTK use X11 even in a Wayland session. GDK_BACKEND is not on the allowed list, so an
  // inherited value was already dropped and cannot conflict.
  if (wayland) env.push_back("GDK_BACKEND=x11");
  env.push_back("KESTRUNE_DYNAMIC_ISLAND_CHILD=1");
  return env;
}

DynamicIslandRuntime::Impl::Impl(IslandRuntimeOptions o) : opts(std::move(o)) {
  // The order matters: the default settings depend on build_on, and the first snapshot is made
  // from those settings.
  build_on = opts.build_mode ? DynamicIslandEnabledInBuild(*opts.build_mode) : DynamicIslandEnabledInBuild();
  if (!opts.runtime_paths) opts.runtime_paths = [] { return CurrentDesktopRuntimePaths(); };
  if (!opts.child_command) opts.child_command = IslandProgramCommand();
  if (!opts.timers) opts.timers = std::make_shared<TimerQueue>();
  settings = DefaultDynamicIslandSettings(build_on);
  snapshot = DefaultDynamicIslandSnapshot(settings, clock());
}

// Impl must be owned by a shared_ptr, because timer callbacks hold weak pointers to it and do
// nothing once it is gone.
DynamicIslandRuntime::DynamicIslandRuntime(IslandRuntimeOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

DynamicIslandRuntime::~DynamicIslandRuntime() {
  // Stop waits only when it took a child itself, so the second wait covers waiters left from a
  // child that was already gone.
  Stop();
  impl_->WaitWaiters();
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
    // A second start during a run changes nothing and launches nothing; Stop clears run, which
    // allows the next start.
    if (m.run) return;
    if (m.EnsurePathsLocked()) return;  // off until the next start
    // Before the window process runs, nothing of ours writes here: what is left is a
    // killed writer's.
    SweepDynamicIslandLeftovers(m.paths);
    m.settings = ReadDynamicIslandSettings(m.paths.settings_path, m.build_on);
    m.snapshot = DefaultDynamicIslandSnapshot(m.settings, m.clock());
    m.selected_task_id.clear();
    m.tasks.clear();
    m.current_by_tab.clear();
    m.reconciling.clear();
    m.run = WithCancel(parent);
    // Watch steps carry the number they were scheduled under, so one left over from an earlier run
    // sees the mismatch and quits.
    ++m.run_seq;
    m.quick_exits = 0;
    m.gave_up = false;
    // The window always starts from a fresh, task-less state.
    m.snapshot.generation = ++m.generation;
    m.WriteSnapshotLocked();
    m.ScheduleWatchLocked();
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
    if (m.watch_timer != 0) m.opts.timers->Cancel(m.watch_timer);
    m.watch_timer = 0;
    if (m.run) {
      // Raising run_seq along with the cancel turns away a watch step that is already under way
      // and would otherwise schedule itself again. A repeated Stop finds no run and skips this.
      m.run->cancel();
      m.run.reset();
      ++m.run_seq;
    }
    // The child is taken out under the lock but killed and waited for after it, so the wait does
    // not hold up other callers.
    taken = std::move(m.child);
    m.child.reset();
  }
  Impl::Kill(taken);
  // The killed child is reaped before Stop returns, so none outlives the runtime.
  if (taken) m.WaitWaiters();
}

Result<DynamicIslandSettingsView> DynamicIslandRuntime::Settings() {
  std::lock_guard lock(impl_->mu);
  // The paths are resolved here if need be, so settings can be read before a start; a failure is
  // returned instead of defaults.
  TRY(impl_->EnsurePathsLocked());
  impl_->ReadSettingsLocked();
  return impl_->settings;
}

std::optional<int64_t> DynamicIslandRuntime::WindowGaveUpAt() {
  std::lock_guard lock(impl_->mu);
  // The time is reported only while the flag stands; a start, a restart or a successful save
  // clears it.
  if (!impl_->gave_up) return std::nullopt;
  return impl_->gave_up_at.UnixMilli();
}

std::optional<std::string> DynamicIslandRuntime::WindowStartFailure() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->start_failure) return std::nullopt;
  return IslandStartFailureWords(*impl_->start_failure);
}

Error DynamicIslandRuntime::RestartWindow() {
  {
    std::lock_guard lock(impl_->mu);
    // Unlike a start, this keeps the tasks and the run, so it needs a runtime that is already
    // started. Clearing the count of quick exits gives the window its full set of tries again.
    if (!impl_->StartedLocked()) return kErrIslandRuntimeUnavailable;
    impl_->quick_exits = 0;
    impl_->gave_up = false;
  }
  impl_->LaunchChild();
  return {};
}

Error DynamicIslandRuntime::SetSettings(const DynamicIslandSettingsView& view) {
  return impl_->SaveSettings(view);
}

Error DynamicIslandRuntime::Impl::SaveSettings(const DynamicIslandSettingsView& view) {
  Impl& m = *this;
  DynamicIslandSettingsView next = NormalizeDynamicIslandSettings(view, m.build_on);
  std::string settings_path;
  {
    // This first hold of mu only fetches the path for the lock file; everything that depends on
    // current settings is read again below.
    std::lock_guard lock(m.mu);
    TRY(m.EnsurePathsLocked());
    settings_path = m.paths.settings_path;
  }
  // The revision is checked and moved on under a lock that every process on the state
  // folder takes (an flock of a lock file beside the settings), taken before mu so
  // that a wait for another process never holds the runtime: two saves against one
  // revision, from two processes as from two threads, give one save and one refusal.
  fileutil::File held = TRY(fileutil::LockFile(settings_path + ".lock"));
  {
    std::lock_guard lock(m.mu);
    m.ReadSettingsLocked();
    // With the file at revision 4, a view carrying 4 is saved as 5; a second view still carrying 4
    // is then refused and nothing is written.
    if (next.revision != m.settings.revision)
      return shell::WithReplyKind(
          i18n::SayKeptKind(i18n::text::kDynamicIslandSettingsChanged, kErrDynamicIslandSettingsChanged),
          kDynamicIslandSettingsChangedReply);
    next.revision = m.settings.revision + 1;
    DynamicIslandSnapshotView snap = m.snapshot;
    snap.enabled = next.enabled;
    snap.auto_snap = next.auto_snap;
    snap.skin = next.skin;
    // A disabled window is also put to sleep and folded, so that the state file does not describe
    // it as open.
    if (!next.enabled) snap.awake = snap.expanded = false;
    snap.generation = ++m.generation;
    snap.updated_at = m.clock().Now().UnixMilli();
    // Settings are written before state, and memory changes only after both succeed. If the state
    // write fails, the old settings are written back, and the generation returns to its former
    // number, for example from 8 to 7.
    if (Error err = WriteDynamicIslandJSON(m.paths.settings_path, Json(next))) {
      --m.generation;
      return err;
    }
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
    m.SyncIdleSilenceLocked();
  }
  (void)held.Close();
  // Both locks are released by now, so starting or stopping the child blocks neither this
  // runtime's callers nor another process's save.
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
    // The callback is copied under the lock and called after it, so it may call back into the
    // runtime. One replaced at that moment may still get this last code.
    notice = impl_->notice;
  }
  if (notice) notice(code);
}

void DynamicIslandRuntime::HandleEvent(std::string_view tab_id, std::string_view binding_id,
                                       const event::Event& e) {
  impl_->HandleEvent(tab_id, binding_id, e);
}

void DynamicIslandRuntime::InvalidateTabs(const std::vector<std::string>& tab_ids) {
  impl_->InvalidateTabs(tab_ids);
}

void DynamicIslandRuntime::NamesChanged() {
  impl_->NamesChanged();
}

void DynamicIslandRuntime::SetHost(DynamicIslandHost* host) {
  impl_->SetHost(host);
}

void DynamicIslandRuntime::Update(const std::function<void(DynamicIslandSnapshotView&)>& change, bool wake) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->paths_resolved) return;  // never started: nothing to write to
  // The change runs with mu held and edits the live snapshot in place; the commit follows under
  // the same hold, so no reader sees a half-made change.
  change(impl_->snapshot);
  impl_->CommitLocked(wake);
}

DynamicIslandSnapshotView DynamicIslandRuntime::Snapshot() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, which later commits do not alter.
  return impl_->snapshot;
}

bool DynamicIslandRuntime::LockHeldByThisThread() const {
  return impl_->mu.HeldByThisThread();
}

std::shared_ptr<DynamicIslandRuntime> NewDynamicIslandRuntime(IslandRuntimeOptions options) {
  return std::make_shared<DynamicIslandRuntime>(std::move(options));
}

}  // namespace kestrune::desktop
