// The recovered handler's work: the holder takes the recovery session's lease,
// path, identity and tabs-file entry, all or nothing, and the page hears of it.
#include <utility>

#include "agent/store/lease.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/session_recovery.h"
#include "desktop/core/app_events.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/services.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/runtime_detach.h"
#include "desktop/tabs/session_recovery_stale.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/tabs/tabs_file_store.h"
#include "desktop/telemetry/flush.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// Whatever is not "project" after trimming counts as global, and its root is dropped even when the
// meta carries one: " project " with root "/w " gives {"project", "/w"}, while an empty scope
// gives {"global", ""}.
std::pair<std::string, std::string> MetaScopeAndRoot(const agent::BranchMeta& meta) {
  if (strings::TrimSpace(meta.scope) != "project") return {"global", ""};
  return {"project", std::string(strings::TrimSpace(meta.workspace_root))};
}

// Empty values are left out instead of being sent as empty strings, so a global recovery has no
// workspaceRoot key. recoveryPath is always present, and existing appears only when true.
Json RecoveredPayload(const control::SessionRecoveryInfo& info,
                      const std::pair<std::string, std::string>& where) {
  Json j = Json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("originalPath", info.OriginalPath);
  j["recoveryPath"] = info.RecoveryPath;
  put("scope", where.first);
  put("workspaceRoot", where.second);
  put("topicId", info.Meta.topic_id);
  put("topicTitle", info.Meta.topic_title);
  put("recoveryReason", info.Meta.recovery_reason);
  put("recoveryDigest", info.Meta.recovery_digest);
  put("recoveryParentId", info.Meta.parent_id);
  if (info.Existing) j["existing"] = true;
  return j;
}

// A failed ownership step: the telemetry points at the original session again.
Error RolledBack(WorkspaceTab& tab, const std::string& original, const Error& err) {
  return telemetry::RecoveryOwnershipError(
      err, telemetry::RollbackRecoveryTelemetry(tab.telemetry.get(), original));
}

// Gives back a prepared lease that was not committed, however the handler ends.
struct PreparedLease {
  std::unique_ptr<agent::SessionLease> lease;
  ~PreparedLease() { TabControllerBuilds::ReleasePreparedSessionLease(lease); }
};

}  // namespace

// Wraps the sentinel in the shown text, so a caller can recognise this refusal by its kind
// whatever the language. It serves both a holder that is already destroyed and one the registry no
// longer owns.
Error SessionRecoveryRuntimeRemovedRefusal() {
  return Error::Wrap(std::string(i18n::Say(i18n::text::kErrRecoveryRuntimeRemoved)),
                     {kErrSessionRecoveryRuntimeRemoved});
}

// Steps that can fail come first, and the holder's lease, path and identity change only after the
// last of them. Each failure before that point leaves the holder in its original session.
Error DetachedRuntimes::CommitSessionRecovery(const std::shared_ptr<WorkspaceTab>& tab,
                                              const control::SessionRecoveryInfo& info) {
  const std::string recovery(strings::TrimSpace(info.RecoveryPath));
  if (recovery.empty()) return {};
  // This flush takes the App lock itself, so it has to run before the write hold below. A failure
  // ends the attempt before a lease is prepared.
  if (Error err = FlushTabTelemetryForLifecycle(tab.get(), info.OriginalPath))
    return i18n::SayError(i18n::text::kErrFlushTelemetryBeforeRecoveryFmt, err);
  // Declared outside the locked block: on an early return from inside it, the lock is released
  // first, then the fence ends, and the uncommitted lease is given back last.
  PreparedLease prepared;
  if (auto lease = options_.builds().PrepareSessionLease(tab, recovery, nullptr); lease) {
    prepared.lease = std::move(*lease);
  } else {
    log::Warn("desktop: acquire recovery session lease", {{"path", recovery}, {"err", lease.error()}});
    const char* reason = lease.error().Is(agent::kErrSessionLeaseHeld) ? "lease_held" : "lease_unavailable";
    // Sent at once rather than queued for the end of the attempt, since the holder does not move.
    // The reason is "lease_held" when the session has another holder, and "lease_unavailable" for
    // other errors.
    options_.events().EmitRuntimeEvent("session:recovery-failed", Json{{"reason", reason}});
    return i18n::SayError(i18n::text::kErrAcquireRecoveryLeaseFmt, lease.error());
  }
  // The holder moves onto the recovery session: no overview computed until the
  // handler returns may be kept.
  struct FenceEnd {
    std::function<void()> end;
    ~FenceEnd() { end(); }
  } fence{options_.begin_overview_hard_invalidation()};
  const auto where = MetaScopeAndRoot(info.Meta);
  const std::string topic_id(strings::TrimSpace(info.Meta.topic_id));
  if (!topic_id.empty()) {
    std::string title(strings::TrimSpace(info.Meta.topic_title));
    // The fallback is for a blank title only. The result of the title write is ignored, so failing
    // to name the topic does not stop the recovery.
    if (title.empty()) title = "恢复分支";
    (void)sessions_.SetTopicTitleWithSource(where.second, topic_id, title, "manual");
  }
  const std::string original = CanonicalTabSessionPath(info.OriginalPath);
  const std::string canonical = CanonicalTabSessionPath(recovery);
  // Either sign is enough: a false flag with the profile " Student " still gives student mode. The
  // flag and the profile are then stored from this one value, so they agree.
  const bool student =
      info.Meta.student_mode || strings::EqualFold(strings::TrimSpace(info.Meta.skill_profile), "student");
  const std::string profile = student ? "student" : "standard";
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    // The lock was free while the lease was prepared, so the holder may have been removed
    // meanwhile. The record has not been retargeted yet, so this return needs no rollback.
    if (!registry_.OwnsRuntimeTabLocked(tab.get())) return SessionRecoveryRuntimeRemovedRefusal();
    // Written again under the lock, because usage may have been added since the first flush.
    if (Error err = FlushTabRecord(*tab, info.OriginalPath))
      return RolledBack(*tab, info.OriginalPath,
                        i18n::SayError(i18n::text::kErrFlushTelemetryAtRecoveryFmt, err));
    if (original != canonical && tab->telemetry) {
      if (Error err = tab->telemetry->RetargetTelemetryForPath(canonical))
        return RolledBack(*tab, info.OriginalPath,
                          i18n::SayError(i18n::text::kErrPersistRecoveryTelemetryFmt, err));
    }
    // Only a registered tab has an entry in the tabs file; a detached holder skips the write. The
    // new values go into a separate entry, so a failed write leaves the tab's own fields as they
    // were.
    if (!registry_.TabGoneLocked(*tab)) {
      DesktopTabEntry entry = TabEntryFromTab(*tab);
      if (!topic_id.empty())
        std::tie(entry.scope, entry.workspace_root, entry.topic_id) =
            std::tie(where.first, where.second, topic_id);
      entry.session_path = canonical;
      entry.student_mode = student;
      entry.skill_profile = profile;
      // The last step that can return an error. Nothing below it returns early, so the changes to
      // the holder are made together in this write hold.
      if (Error err = options_.tabs_file().SaveTabsWriteStrict(host_.CollectTabsLocked(tab->id, &entry)))
        return RolledBack(*tab, info.OriginalPath,
                          i18n::SayError(i18n::text::kErrPersistRecoveredTabsFmt, err));
    }
    if (!original.empty() && !canonical.empty()) {
      // A detached holder is found by its session path, so its key has to move along with it; an
      // empty path gives no key to move from or to.
      registry_.RefileDetachedLocked(*tab, original, canonical);
    }
    options_.builds().CommitPreparedSessionLease(tab, prepared.lease);
    tab->session_path = canonical;
    auto [session_id, binding_id] = RotateEventIdentity(tab.get(), canonical);
    // The sink gets the rotated ids in the same hold as the new path, so the holder and its sink
    // do not disagree about the session.
    if (tab->sink) tab->sink->SetEventIdentity(session_id, binding_id);
    tab->settings.student_mode = student;
    tab->settings.skill_profile = profile;
    // Without a topic id the tab keeps its place, as the tabs-file entry above does.
    if (!topic_id.empty()) {
      tab->place.scope = where.first;
      tab->place.workspace_root = where.second;
      tab->place.topic_id = topic_id;
      tab->place.topic_title = info.Meta.topic_title;
    }
  }
  // The payload is built now and captured by value, because info is only borrowed for this call
  // and the announcement may run after it returns. With no attempt under way it runs here, after
  // the App lock is released.
  AnnounceWhenTheAttemptEnds([this, payload = RecoveredPayload(info, where)]() {
    options_.prompt_history().Invalidate();
    options_.events().EmitProjectTreeChanged();
    options_.events().EmitRuntimeEvent("session:recovered", payload);
  });
  return {};
}

}  // namespace kestrune::desktop
