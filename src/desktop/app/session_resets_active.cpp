// Clearing a session that still has work in flight. Its runtime cannot be emptied in
// place, so a new runtime is built for the tab first; only once it holds the new
// session's lease is the old one torn down. The old session's files go at once when
// every background job stopped within its grace period, else the session is marked
// cleanup-pending and a task of its own removes them once the last job has ended.
// Until its files are gone the old session's lease stays held, so no other tab or
// process takes the session while it is being removed.
#include <string>

#include "agent/store/session_list.h"
#include "base/strings.h"
#include "boot/build.h"
#include "boot/economy.h"
#include "config/load.h"
#include "control/controller.h"
#include "control/session_destroy.h"
#include "desktop/app/session_resets.h"
#include "desktop/core/app_events.h"
#include "desktop/core/lock_order.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab_build_steps.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_notices.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tabs_file_store.h"
#include "desktop/tabs/telemetry_retry.h"
#include "desktop/telemetry/flush.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

Error ClearSessionStaleRefusal() {
  return Error::Wrap(std::string(i18n::Say(i18n::text::kErrClearSessionTabClosed)), {kErrClearSessionStale});
}

// The prepared lease of the new session, released unless it was handed to the tab.
// Not file-local: ActiveClear, a friend of SessionResets and so not file-local itself,
// holds one.
struct PreparedLeaseGuard {
  std::unique_ptr<agent::SessionLease> lease;
  ~PreparedLeaseGuard() { TabControllerBuilds::ReleasePreparedSessionLease(lease); }
};

// One clear of a busy session: the tab T, its old controller and the replacement.
class ActiveClear {
 public:
  ActiveClear(SessionResets& resets, std::shared_ptr<WorkspaceTab> tab,
              std::shared_ptr<control::SessionAPI> old)
      : resets_(resets),
        registry_(resets.registry_),
        owners_(resets.owners_),
        host_(resets.host_),
        tab_(std::move(tab)),
        old_(std::move(old)) {}

  Error Run();

 private:
  // The tab's replacement runtime, built with the tab's settings for its workspace.
  Result<std::shared_ptr<control::Controller>> Build() {
    TabBuildFields f;
    {
      auto lock = registry_.LockForReading();
      f = TabBuildFieldsOf(*tab_);
    }
    const std::string root = TabRootOrGlobal(f.workspace_root);
    config::Config cfg = TRY(config::LoadForRoot(root));
    TabBootChoice choice{f.model, f.effort, f.token_mode, root,
                         owners_.bindings.TabSessionDir(tab_.get()), f.student_mode};
    Context ctx = host_.RuntimeContext().value_or(Context::Background());
    auto built =
        boot::Build(ctx, owners_.builds.TabBootOptions(tab_, choice, cfg.notifications, sink_));
    if (!built) return built;
    *built = host_.Reaped(std::move(*built));
    owners_.builds.BindControllerDisplayRecorder(built->get());
    PrepareTabController(host_.TabBuildSeams(), *tab_, **built, f);
    return built;
  }

  Error Abandon(Error err) {
    next_->Close();
    sink_->Retire();
    return err;
  }
  Error StopOldWork();
  Error BuildReplacement();
  Error CheckBeforeTeardown();
  Error TearDownOldSession();
  bool Install();
  Error Finish(bool registered);

  SessionResets& resets_;
  TabRegistry& registry_;
  const SessionResets::Owners& owners_;
  TabRebuildHost& host_;
  std::shared_ptr<WorkspaceTab> tab_;
  std::shared_ptr<control::SessionAPI> old_;
  std::string old_path_, new_path_;
  std::shared_ptr<TabEventSink> old_sink_, sink_;
  std::shared_ptr<control::Controller> next_;
  PreparedLeaseGuard prepared_;
  std::unique_ptr<agent::SessionLease> old_lease_;
  std::function<void()> finish_retry_;
  std::vector<control::SessionDestroyHandle> handles_;
  bool survivors_ = false;
  Error kept_, telemetry_err_, tabs_err_;
};

Error ActiveClear::StopOldWork() {
  (void)owners_.bindings.ReconciledSessionPathForTab(tab_.get());
  old_path_ = old_->SessionPath();
  {
    auto lock = registry_.LockForReading();
    old_sink_ = tab_->sink;
  }
  if (old_->RuntimeStatus().Cancellable) old_->Cancel();
  return resets_.options_.wait_cancelled_stopped(old_.get());
}

// Builds and readies the new runtime and gives it the new session under its lease;
// on failure the old runtime stays the tab's.
Error ActiveClear::BuildReplacement() {
  sink_ = TabEventSink::Replacement(tab_->id, old_path_, &owners_.route, resets_.options_.window());
  auto built = Build();
  if (!built) {
    sink_->Retire();
    return built.error();
  }
  next_ = *built;
  new_path_ = agent::NewSessionPath(next_->SessionDir(), next_->Label());
  auto lease = owners_.builds.PrepareSessionLease(tab_, new_path_,
                                        resets_.session_reset_steps_.active_clear_ensure_session_lease);
  if (!lease) return Abandon(lease.error());
  prepared_.lease = std::move(*lease);
  next_->SetSessionPath(new_path_);
  return {};
}

Error ActiveClear::CheckBeforeTeardown() {
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForWriting();
  Error err;
  if (registry_.TabGoneLocked(*tab_)) {
    err = ClearSessionStaleRefusal();
  } else if (tab_->telemetry) {
    if (Error flush = tab_->telemetry->FlushTelemetryNow(TelemetrySidecarPath(old_path_)))
      err = i18n::SayError(i18n::text::kErrFlushTelemetryAfterStoppingFmt, flush);
  }
  if (!err) {
    // From here on nothing the old runtime emits reaches the page.
    if (old_sink_) old_sink_->Retire();
    return {};
  }
  lock.unlock();
  return Abandon(err);
}

// Stops the old session's jobs; without survivors its files go now.
Error ActiveClear::TearDownOldSession() {
  finish_retry_ = owners_.telemetry_retries.BeginTelemetryRetryOwnerDeletion(old_path_);
  handles_.push_back(resets_.runtime_steps_.BeginDestroyOn(*old_, old_path_));
  survivors_ = resets_.runtime_steps_.WaitSessionDestroyHandles(handles_);
  if (survivors_) {
    if (Error err = resets_.runtime_steps_.MarkCleanupPendingWithOverviewFence(old_path_, "clear"))
      return i18n::SayError(i18n::text::kErrMarkActiveCleanupPendingFmt, err);
    return {};
  }
  const auto& remove = resets_.session_reset_steps_.active_clear_remove_artifacts;
  Error removed = remove ? remove(old_path_) : RuntimeRemovalSteps::RemoveDesktopSessionArtifacts(old_path_);
  Error kept = resets_.runtime_steps_.CleanupIntentAfterMutation(
      old_path_, "clear", i18n::text::kErrRemoveActiveArtifactsFmt, removed);
  RuntimeRemovalSteps::FinishSessionDestroyHandles(handles_);
  std::exchange(finish_retry_, [] {})();
  return kept;
}

// Puts the new runtime on the tab when it is still registered; the old session's
// lease is kept aside for its cleanup.
bool ActiveClear::Install() {
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForWriting();
  if (registry_.TabGoneLocked(*tab_)) {
    if (survivors_) old_lease_ = std::move(tab_->session_lease);
    return false;
  }
  if (tab_->telemetry) telemetry_err_ = tab_->telemetry->ResetTelemetryForPath(new_path_);
  if (prepared_.lease) old_lease_ = std::exchange(tab_->session_lease, std::move(prepared_.lease));
  tab_->ctrl = next_;
  host_.CloseWorkspaceChangeSnapshot(tab_->id);
  AdoptEventSink(tab_.get(), sink_, new_path_);
  tab_->session_path = new_path_;
  tab_->label = next_->Label();
  tab_->build.ready = true;
  tab_->build.startup_err.clear();
  tab_->held_notices.Forget(kHeldAboutSession);
  tabs_err_ = host_.SaveTabsLocked();
  return true;
}

Error ActiveClear::Finish(bool registered) {
  if (survivors_) {
    resets_.runtime_steps_.StartDelayedSessionCleanup(
        old_path_, std::move(handles_),
        [&resets = resets_, path = old_path_] {
          const auto& remove = resets.session_reset_steps_.active_clear_remove_artifacts;
          return remove ? remove(path) : RuntimeRemovalSteps::RemoveDesktopSessionArtifacts(path);
        },
        std::move(old_lease_), std::move(finish_retry_));
  } else if (registered) {
    TabControllerBuilds::ReleasePreparedSessionLease(old_lease_);
  } else {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    host_.ReleaseTabSessionLeaseLocked(*tab_);
  }
  if (!registered) {
    next_->Close();
    sink_->Retire();
    old_->CloseAfterDestroy();
    return Join({kept_, ClearSessionStaleRefusal()});
  }
  old_->CloseAfterDestroy();
  owners_.events.EmitProjectTreeChanged();
  // The old session is gone already: the new one stays in the tab, and the page hears
  // that the tabs file does not know it yet.
  Error unsaved;
  if (tabs_err_)
    unsaved = i18n::SayError(i18n::text::kErrNewSessionKeptInMemoryFmt, TabsSaveCause(tabs_err_));
  if (telemetry_err_)
    return Join(
        {kept_, i18n::SayError(i18n::text::kErrInitTelemetryAfterActiveClearFmt, telemetry_err_), unsaved});
  if (unsaved) return Join({kept_, unsaved});
  return kept_;
}

Error ActiveClear::Run() {
  TRY(StopOldWork());
  TRY(BuildReplacement());
  TRY(CheckBeforeTeardown());
  kept_ = TearDownOldSession();
  return Finish(Install());
}

Error SessionResets::ClearActiveSessionRuntime(const std::shared_ptr<WorkspaceTab>& tab,
                                               const std::shared_ptr<control::SessionAPI>& ctrl) {
  if (!tab || !ctrl) return i18n::SayError(i18n::text::kWorkspaceStillStarting);
  return ActiveClear(*this, tab, ctrl).Run();
}

}  // namespace kestrune::desktop
