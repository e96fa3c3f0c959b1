// Moving an open tab to another session file. The old session is saved first; its
// controller is closed or, while a turn or job still runs, detached so that the work
// goes on under its old session; the tab's binding then moves in one step under the
// App lock and the new controller is built in the caller's task. Every step that can
// fail before the move leaves the tab as it was.
#include <string>

#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "base/log.h"
#include "base/strings.h"
#include "desktop/core/crash_guard.h"
#include "desktop/core/lock_order.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_notices.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/tabs/tab_state.h"
#include "desktop/telemetry/flush.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

const Error kErrTabNotReady = Error::New("tab is not ready");
const Error kErrSessionPathRequired = Error::New("session path is required");
const Error kErrCleanupPending = Error::New("session is pending cleanup");

// The three refusals above in the interface's language, each with its kind as the cause.
Error Refused(const Error& kind) {
  const i18n::Text& said = kind.SameAs(kErrTabNotReady)           ? i18n::text::kErrRebindTabNotReady
                           : kind.SameAs(kErrSessionPathRequired) ? i18n::text::kErrRebindSessionPathRequired
                                                                  : i18n::text::kErrRebindCleanupPending;
  return Error::Wrap(std::string(i18n::Say(said)), {kind});
}

}  // namespace

Result<std::shared_ptr<agent::Session>> TabControllerBuilds::LoadResumableSession(
    std::string_view session_path) {
  if (agent::IsCleanupPending(session_path)) return Fail(Refused(kErrCleanupPending));
  return agent::LoadSession(session_path);
}

Error TabControllerBuilds::RebindTabToSessionPath(const std::shared_ptr<WorkspaceTab>& tab,
                                                  std::string_view session_path) {
  std::string key = CanonicalTabSessionPath(session_path);
  if (key.empty()) return Refused(kErrSessionPathRequired);
  std::shared_ptr<agent::Session> loaded = TRY(LoadResumableSession(key));
  return RebindTabToLoadedSessionPath(tab, key, std::move(loaded));
}

Error TabControllerBuilds::RebindTabToLoadedSessionPath(const std::shared_ptr<WorkspaceTab>& tab,
                                                        std::string_view session_path,
                                                        std::shared_ptr<agent::Session> loaded) {
  if (!tab) return Refused(kErrTabNotReady);
  LockRankGuard rank(LockRank::kTabController);
  std::unique_lock hold(tab->controller_mu);
  return RebindTabToLoadedSessionPathLocked(tab, session_path, std::move(loaded));
}

Error TabControllerBuilds::RebindTabToLoadedSessionPathLocked(const std::shared_ptr<WorkspaceTab>& tab,
                                                              std::string_view session_path,
                                                              std::shared_ptr<agent::Session> loaded) {
  if (!tab) return Refused(kErrTabNotReady);
  const std::string key = CanonicalTabSessionPath(session_path);
  if (key.empty()) return Refused(kErrSessionPathRequired);
  if (agent::IsCleanupPending(key)) return Refused(kErrCleanupPending);
  if (!loaded) loaded = TRY(LoadResumableSession(key));

  std::shared_ptr<control::SessionAPI> old;
  std::shared_ptr<TabEventSink> old_sink;
  std::string old_path;
  bool student = false;
  std::string profile;
  {
    auto lock = registry_.LockForReading();
    // A tab on this session already keeps its controller, unless the session's
    // checkpoints could not be read when it opened: the store reads its journal only
    // then, so opening the session again is what finds them once they can be read.
    if (CanonicalTabSessionPath(CurrentSessionPath(*tab)) == key &&
        !(tab->ctrl && tab->ctrl->HistoryGroup().CheckpointsBlocked()))
      return {};
    old = tab->ctrl;
    old_sink = tab->sink;
    old_path = CurrentSessionPath(*tab);
    student = tab->settings.student_mode;
    profile = tab->settings.skill_profile;
  }
  const TabSessionState settings = LoadTabSessionState(key, student, profile).state;

  const RebindSteps& steps = rebind_steps_;
  Error flushed = steps.flush_telemetry
                      ? steps.flush_telemetry(*tab, old_path)
                      : owners_.detached.FlushTabTelemetryForLifecycle(tab.get(), old_path);
  if (flushed) return i18n::SayError(i18n::text::kErrFlushTelemetryBeforeSwitchingFmt, flushed);

  bool closed = false;
  if (old) {
    TabSnapshots& snapshots = owners_.snapshots;
    TRY(snapshots.ReportSnapshotActionError(
        tab.get(), "switching sessions",
        steps.save_session ? steps.save_session(*tab) : snapshots.SnapshotTabLocked(*tab)));
    if (std::string reconciled = owners_.bindings.ReconciledSessionPathForTab(tab.get());
        !reconciled.empty()) {
      Error saved = steps.save_meta
                        ? steps.save_meta(*tab, reconciled)
                        : owners_.bindings.SaveTabSessionMeta(tab.get(), reconciled);
      if (saved) return i18n::SayError(i18n::text::kErrSaveMetaBeforeSwitchingSessionsFmt, saved);
    }
    if (!registry_.HasActiveRuntimeWork(tab)) {
      Error barrier = steps.barrier_flush
                          ? steps.barrier_flush(*tab, old_path)
                          : owners_.detached.FlushTabTelemetryForLifecycle(tab.get(), old_path);
      if (barrier) return i18n::SayError(i18n::text::kErrFlushTelemetryAtReplacementFmt, barrier);
      ExpectLockNotHeld(LockRank::kApp, "closing a replaced controller");
      old->Close();
      closed = true;
    } else if (!(steps.detach ? steps.detach(tab)
                              : owners_.detached.DetachRuntimeForReplacement(tab))) {
      return i18n::SayError(i18n::text::kErrRuntimeNotDetachable);
    }
  }
  if (tab->telemetry) tab->telemetry->ResetTelemetry();

  Error tabs_err;
  {
    LockRankGuard app_rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    tab->ctrl = nullptr;
    if (closed || !old) {
      host_.ReleaseTabSessionLeaseLocked(*tab);
      options_.release_tab_shared_host_locked(*tab);
    } else {
      // The detached runtime took the lease and the host reference with it.
      tab->session_lease.reset();
      tab->shared_host_key.clear();
    }
    tab->session_path = key;
    ApplyTabSessionState(tab.get(), settings);
    tab->build.ready = false;
    tab->build.startup_err.clear();
    tab->held_notices.Forget(kHeldAboutSession);
    tab->activity_status.clear();
    RotateEventIdentity(tab.get(), key);
    tab->sink = TabEventSink::ForTab(tab.get(), &owners_.route, options_.window());
    // The old controller is gone from the tab, so a failed write cannot be undone;
    // the next write of the file carries the change.
    tabs_err = host_.SaveTabsLocked();
  }
  if (tabs_err) host_.NoteTabsKeptInMemory(tab.get(), tabs_err);
  // Late events of a closed controller must not reach the page; a detached runtime
  // keeps its sink.
  if (old_sink && (closed || !old)) old_sink->Retire();
  // The change list of the old session no longer describes this tab.
  host_.CloseWorkspaceChangeSnapshot(tab->id);

  LoadedTabSession session{key, std::move(loaded)};
  if (steps.build) {
    steps.build(tab, session);
  } else {
    RecoverToPending("rebindTabController", [&] {
      BuildTabControllerWithContext(tab, &session, host_.RuntimeContext().value_or(Context::Background()), 0,
                                    nullptr);
    });
  }
  auto lock = registry_.LockForReading();
  if (tab->ctrl) return {};
  if (!strings::IsBlank(tab->build.startup_err))
    return i18n::SayError(i18n::text::kErrResumeSessionFmt, tab->build.startup_err);
  return i18n::SayError(i18n::text::kErrResumeSessionNotBuilt);
}

}  // namespace kestrune::desktop
