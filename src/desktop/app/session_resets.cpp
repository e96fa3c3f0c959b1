// Starting a fresh session in the active tab, clearing a quiet one in place, and
// compacting its context. The tab's controller lock is held for writing from the
// opening checks to the end, so no submission, rewind or close runs on the session
// while it is replaced; the App lock is taken only for the commit sections.
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/store/lease.h"
#include "agent/store/session_list.h"
#include "base/strings.h"
#include "desktop/app/session_resets.h"
#include "desktop/core/app_events.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/services.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/tabs/controller_moves.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tab_turns.h"
#include "desktop/tabs/telemetry_retry.h"
#include "desktop/tabs/usage_overview_fence.h"
#include "desktop/telemetry/flush.h"
#include "event/event.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

bool messagesHaveConversationContent(const std::vector<provider::Message>& history) {
  for (const auto& m : history)
    if (m.role != "system") return true;
  return false;
}

// The new session's path and the lease prepared on it; a lease not handed to the tab
// is released on every way out.
struct PreparedSession {
  std::string path;
  std::unique_ptr<agent::SessionLease> lease;
  PreparedSession() = default;
  PreparedSession(PreparedSession&&) = default;
  ~PreparedSession() { TabControllerBuilds::ReleasePreparedSessionLease(lease); }
};

}  // namespace

struct SessionResets::ResetOpening {
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string old_path;
};

namespace {

Result<PreparedSession> prepareNewSession(TabControllerBuilds& builds,
                                          const std::shared_ptr<WorkspaceTab>& tab, control::SessionAPI& ctrl,
                                          const TabControllerBuilds::LeaseCheck& check,
                                          const i18n::Text& lease_frame) {
  PreparedSession out;
  const std::string dir(strings::TrimSpace(ctrl.SessionDir()));
  if (dir.empty()) return out;
  out.path = agent::NewSessionPath(dir, ctrl.Label());
  auto lease = builds.PrepareSessionLease(tab, out.path, check);
  if (!lease) return Fail(i18n::SayError(lease_frame, lease.error()));
  out.lease = std::move(*lease);
  return out;
}

// Binds the controller to the prepared path, or takes the one it chose itself.
std::string bindNewPath(control::SessionAPI& ctrl, const PreparedSession& prepared) {
  if (prepared.path.empty()) return ctrl.SessionPath();
  ctrl.SetSessionPath(prepared.path);
  return prepared.path;
}

// A plain removal: a file that is not there is already removed.
Error removeFileIfPresent(const std::string& path) {
  if (path.empty() || unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fileutil::PathError("remove", path, errno);
}

}  // namespace

SessionResets::SessionResets(TabRegistry& registry, TabRebuildHost& host, RuntimeRemovalSteps& runtime_steps,
                             Owners owners, Options options)
    : registry_(registry),
      host_(host),
      runtime_steps_(runtime_steps),
      owners_(owners),
      options_(std::move(options)) {
  owners_.builds.moves().Open([this](const std::string& tab_id, bool held) { FollowControllerSession(tab_id, held); });
}

SessionResets::~SessionResets() { owners_.builds.moves().Close(); }

Result<SessionResets::ResetOpening> SessionResets::OpenSessionReset(
    bool clear, std::unique_lock<std::shared_mutex>& hold) {
  ResetOpening o;
  {
    auto lock = registry_.LockForReading();
    o.tab = registry_.TabByIDLocked("");
    if (o.tab) o.ctrl = o.tab->ctrl;
  }
  if (!o.tab) return Fail(owners_.turns.WorkspaceNotReadyErr(nullptr));
  if (o.tab->read_only) return Fail(i18n::SayError(i18n::text::kErrChannelSessionReadOnly));
  if (!clear && !o.ctrl) return Fail(owners_.turns.WorkspaceNotReadyErr(o.tab.get()));
  hold = std::unique_lock(o.tab->controller_mu);
  {
    auto lock = registry_.LockForReading();
    if (registry_.TabGoneLocked(*o.tab))
      return Fail(clear ? ClearSessionStaleRefusal()
                        : i18n::SayError(i18n::text::kErrNewSessionTabClosed));
    if (!o.tab->ctrl) return Fail(owners_.turns.WorkspaceNotReadyErr(o.tab.get()));
  }
  if (auto repaired = owners_.builds.EnsureTabControllerWorkspace(
          o.tab, TabControllerBuilds::ControllerHold::kWrite);
      !repaired)
    return Fail(repaired.error());
  o.ctrl = registry_.CurrentCtrlForTab(o.tab);
  if (!o.ctrl) return Fail(owners_.turns.WorkspaceNotReadyErr(o.tab.get()));
  o.old_path = o.ctrl->SessionPath();
  if (Error err = owners_.detached.FlushTabTelemetryForLifecycle(o.tab.get(), o.old_path))
    return Fail(i18n::SayError(clear ? i18n::text::kErrFlushTelemetryBeforeClearingFmt
                                     : i18n::text::kErrFlushTelemetryBeforeNewSessionFmt,
                               err));
  return o;
}

Error SessionResets::NewSession() {
  std::unique_lock<std::shared_mutex> hold;
  ResetOpening o = TRY(OpenSessionReset(false, hold));
  Error err = NewSessionLocked(o);
  owners_.prompt_history.Invalidate();
  return MarkedBusyWhileTurnRuns(std::move(err));
}

Error SessionResets::NewSessionLocked(ResetOpening& o) {
  WorkspaceTab& tab = *o.tab;
  if (!ControllerHasActiveRuntimeWork(o.ctrl.get()) && !messagesHaveConversationContent(o.ctrl->History())) {
    // Nothing was said yet: the empty session serves as the new one.
    owners_.bindings.PersistTabSessionPath(&tab, o.ctrl->SessionPath());
    return {};
  }
  PreparedSession prepared =
      TRY(prepareNewSession(owners_.builds, o.tab, *o.ctrl, session_reset_steps_.new_session_ensure_lease,
                            i18n::text::kErrAcquireLeaseForNewSessionFmt));
  TRY(o.ctrl->NewSession());
  const std::string path = bindNewPath(*o.ctrl, prepared);
  return AdoptSessionMove(o.tab, o.old_path, path, prepared.lease, SessionMove::kNew);
}

Error SessionResets::ClearSession() {
  // Declared before the controller lock, so the fence ends after that lock is let go.
  struct FenceEnd {
    std::function<void()> end;
    ~FenceEnd() {
      if (end) end();
    }
  } fence;
  std::unique_lock<std::shared_mutex> hold;
  ResetOpening o = TRY(OpenSessionReset(true, hold));
  // The session's files are destroyed from here on: no overview computed until the
  // clear returns may be kept.
  fence.end = owners_.overview.BeginSettingsOverviewHardInvalidation();
  Error err = ControllerHasActiveRuntimeWork(o.ctrl.get()) ? ClearActiveSessionRuntime(o.tab, o.ctrl)
                                                           : ClearQuietSessionLocked(o);
  owners_.prompt_history.Invalidate();
  return MarkedBusyWhileTurnRuns(std::move(err));
}

Error SessionResets::ClearQuietSessionLocked(ResetOpening& o) {
  PreparedSession prepared =
      TRY(prepareNewSession(owners_.builds, o.tab, *o.ctrl, session_reset_steps_.inactive_clear_ensure_lease,
                            i18n::text::kErrAcquireLeaseForClearedSessionFmt));
  TRY(o.ctrl->ClearSession());
  const std::string path = bindNewPath(*o.ctrl, prepared);
  return AdoptSessionMove(o.tab, o.old_path, path, prepared.lease, SessionMove::kCleared);
}

// The tab takes the session its controller was bound to, old_path being the one it
// leaves: the usage record, the page's event identity and the writer lease move, a new
// session gets a topic of its own, and the binding, meta and tabs file follow.
Error SessionResets::AdoptSessionMove(const std::shared_ptr<WorkspaceTab>& tab_ptr, const std::string& old_path,
                                      const std::string& path, std::unique_ptr<agent::SessionLease>& lease,
                                      SessionMove move, bool keep_queued) {
  WorkspaceTab& tab = *tab_ptr;
  std::vector<Error> kept;
  TelemetryRetries::TelemetryRetrySplit split;
  std::function<void()> finish_retry;
  if (move == SessionMove::kCleared) {
    finish_retry = owners_.telemetry_retries.BeginTelemetryRetryOwnerDeletion(old_path);
    const std::string sidecar = TelemetrySidecarPath(old_path);
    Error removed = session_reset_steps_.inactive_clear_remove_telemetry
                        ? session_reset_steps_.inactive_clear_remove_telemetry(sidecar)
                        : removeFileIfPresent(sidecar);
    kept.push_back(runtime_steps_.CleanupIntentAfterMutation(
        old_path, "clear", i18n::text::kErrRemoveClearedTelemetryFmt, removed));
  }
  std::shared_ptr<telemetry::TabTelemetry> record;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    record = tab.telemetry;
    if (record && move != SessionMove::kCleared) {
      if (Error err = record->FlushTelemetryNow(TelemetrySidecarPath(old_path))) {
        // The old session's unsaved usage goes on being retried by an owner of its own.
        split = owners_.telemetry_retries.SplitTelemetryRetryOwnerLocked(tab_ptr, old_path);
        kept.push_back(i18n::SayError(i18n::text::kErrFlushTelemetryAfterNewSessionFmt, err));
      }
    }
    if (record && move != SessionMove::kExisting) {
      if (Error err = record->ResetTelemetryForPath(path))
        kept.push_back(i18n::SayError(move == SessionMove::kCleared
                                          ? i18n::text::kErrInitTelemetryAfterClearingFmt
                                          : i18n::text::kErrInitTelemetryForNewSessionFmt,
                                      err));
    }
    auto [session_id, binding_id] = RotateEventIdentity(&tab, path);
    if (tab.sink) tab.sink->SetEventIdentity(session_id, binding_id, keep_queued);
    owners_.builds.CommitPreparedSessionLease(tab_ptr, lease);
  }
  split.Finish();
  if (finish_retry) finish_retry();
  // A session that was there already keeps the usage its record holds.
  if (record && move == SessionMove::kExisting) telemetry::BeginTabTelemetry(*record, path, false, tab.id);
  if (move == SessionMove::kNew) AssignFreshSessionTopic(tab_ptr);
  owners_.bindings.PersistTabSessionPath(&tab, path);
  // The floating window showed the turn of the session the tab left.
  if (DynamicIsland* island = options_.island()) island->InvalidateTabs({tab.id});
  if (move != SessionMove::kCleared) owners_.events.EmitProjectTreeChanged();
  return Join(std::span<const Error>(kept));
}

Error SessionResets::Compact() {
  std::shared_ptr<WorkspaceTab> tab;
  {
    auto lock = registry_.LockForReading();
    tab = registry_.TabByIDLocked("");
    if (tab && tab->read_only) return i18n::SayError(i18n::text::kErrChannelSessionReadOnly);
    if (!tab || !tab->ctrl) return {};
  }
  std::shared_lock hold(tab->controller_mu);
  if (registry_.CurrentCtrlForTab(tab)) {
    if (Error err = owners_.builds.RepairTabWorkspaceUnderReadHold(tab, hold)) return err;
  }
  auto ctrl = registry_.CurrentCtrlForTab(tab);
  if (!ctrl) return {};
  return ctrl->HistoryGroup().Compact(host_.RuntimeContext().value_or(Context::Background()), "");
}

}  // namespace kestrune::desktop
