// Handing a live runtime to the tab that opens its session: from a detached holder,
// or from another visible tab that shows the same session.
#include "base/log.h"
#include "control/session_abilities.h"
#include "control/session_api.h"
#include "desktop/core/lock_order.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/controller_moves.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/runtime_detach.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_notices.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/telemetry/flush.h"

namespace kestrune::desktop {

// Swaps the destination and the tab id under one hold of the route lock, so a reader that takes
// the same lock can't pair the new app with the old id.
void TabEventSink::Reroute(TabEventRoute* app, std::string tab_id) {
  LockRankGuard rank(LockRank::kSinkRoute);
  std::unique_lock lock(route_mu_);
  app_ = app;
  tab_id_ = std::move(tab_id);
}

namespace {

// The event identity the runtime goes on with: the sink's, else the holder's, else
// the session's own and a new binding.
std::pair<std::string, std::string> HandedOverIdentity(WorkspaceTab& source, const TabEventSink* sink,
                                                       const std::string& session_path) {
  // Each half falls back on its own: if the sink's route has session "s" but no binding, and the
  // holder has binding "b", the result is ("s", "b").
  auto [session_id, binding_id] = EventIdentitySnapshot(&source);
  if (sink != nullptr) {
    TabEventSink::RouteSnapshot route = sink->EventRouteSnapshot();
    if (!route.session_id.empty()) session_id = route.session_id;
    if (!route.binding_id.empty()) binding_id = route.binding_id;
  }
  if (session_id.empty()) session_id = OpaqueSessionIDForPath(session_path);
  if (binding_id.empty()) binding_id = NewEventIdentity("binding_");
  return {session_id, binding_id};
}

// Marks the target as built, with no startup error, because it receives a running controller and
// needs no build of its own.
void TakeSettings(WorkspaceTab& target, const WorkspaceTab& source, const std::string& session_path) {
  target.session_path = session_path;
  target.shared_host_key = source.shared_host_key;
  target.label = source.label;
  target.activity_status = source.activity_status;
  target.settings.CopySessionSettingsFrom(source.settings);
  target.build.ready = true;
  target.build.startup_err.clear();
  target.held_notices.Forget(kHeldAboutSession);
}

}  // namespace

// The caller holds the App lock for writing. The flush is the only step that can return false, and
// it comes before either tab's bindings change, so a refusal leaves the source as the holder. On
// success the source still points at the controller and sink, but its lease has moved out; the
// target's former record goes to the caller through dropped.
bool DetachedRuntimes::ApplyRuntimeTabLocked(WorkspaceTab& target, WorkspaceTab& source,
                                             const std::string& session_path, shell::Window* ctx,
                                             std::shared_ptr<telemetry::TabTelemetry>* dropped) {
  if (Error err = FlushTabRecord(source, session_path)) {
    log::Warn("desktop: telemetry before runtime handoff failed", {{"tab", source.id}, {"err", err}});
    return false;
  }
  std::shared_ptr<telemetry::TabTelemetry> record =
      source.telemetry ? source.telemetry->CopyForHandover() : nullptr;
  // Both tabs' change lists were made under controllers that leave them now: the
  // source's runtime moves, the target's own build is dropped for it.
  host_.CloseWorkspaceChangeSnapshot(source.id);
  if (&target != &source) host_.CloseWorkspaceChangeSnapshot(target.id);

  std::shared_ptr<TabEventSink> sink = source.sink;
  auto [session_id, binding_id] = HandedOverIdentity(source, sink.get(), session_path);
  if (sink) {
    sink->Reroute(&route_, target.id);
    sink->SetContext(ctx);
    sink->SetEventIdentity(session_id, binding_id);  // drops what was queued for the old one
  }
  target.event_identity.Set(session_id, binding_id);
  target.ctrl = source.ctrl;
  // The handler keeps the target's id by value and only a weak handle to the moves, so it doesn't
  // keep the tab alive and skips the move notice once that handle has expired.
  if (auto* handlers = target.ctrl ? target.ctrl->HostHandlers() : nullptr)
    handlers->SetCheckpointBindingChangedHandler(
        [&host = host_, moves = options_.builds().MovesHandle(), id = target.id] {
          host.CloseWorkspaceChangeSnapshot(id);
          if (auto m = moves.lock()) m->Moved(id);
        });
  target.sink = sink;
  // Must come before the move, which overwrites the target's lease. When both tabs hold the same
  // lease object, releasing it would give up the very lease being handed over.
  if (target.session_lease.get() != source.session_lease.get()) host_.ReleaseTabSessionLeaseLocked(target);
  target.session_lease = std::move(source.session_lease);
  TakeSettings(target, source, session_path);
  *dropped = InstallTabTelemetry(target, std::move(record));
  return true;
}

bool DetachedRuntimes::AttachExistingSessionRuntime(const std::shared_ptr<WorkspaceTab>& tab,
                                                    std::string_view session_path, shell::Window* ctx) {
  const std::string path = CanonicalTabSessionPath(session_path);
  // An empty path is refused early; otherwise it could match other tabs whose session path is
  // empty too.
  if (!tab || path.empty()) return false;
  std::shared_ptr<WorkspaceTab> source;
  std::shared_ptr<telemetry::TabTelemetry> dropped;
  Error unsaved;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    // The tab may have been removed before this lock was obtained, so the check has to be made
    // under it.
    if (registry_.TabGoneLocked(*tab)) return false;
    bool detached = false;
    if ((source = registry_.DetachedRuntimeLocked(path))) detached = true;
    // Runs only when no detached holder was found. The opening tab is skipped because it may
    // already show this path itself.
    for (auto it = registry_.tabs().begin(); !source && it != registry_.tabs().end(); ++it)
      if (it->second != tab && CanonicalTabSessionPath(CurrentSessionPath(*it->second)) == path)
        source = it->second;
    if (!source || !ApplyRuntimeTabLocked(*tab, *source, path, ctx, &dropped)) return false;
    if (detached) {
      registry_.EraseDetachedLocked(path);
    } else {
      // The local source pointer keeps the tab alive after it is erased, so its id can still be
      // read below.
      registry_.EraseTabLocked(source->id);
      registry_.RemoveFromOrderLocked(source->id);
      if (registry_.active_id() == source->id) registry_.SetActiveIDLocked(tab->id);
    }
    // Saved after the registry changes so that the file names the new owner. A failed save doesn't
    // undo the handover; its error is passed on once the lock is released.
    unsaved = host_.SaveTabsLocked();
  }
  host_.NoteTabsKeptInMemory(tab.get(), unsaved);
  // The recovery handlers follow the runtime, so a later recovery moves this tab.
  BindRecoveryHandlers(tab->ctrl.get(), tab);
  if (dropped && dropped != tab->telemetry) dropped->RetireTelemetryPersistence();
  // Comes after the sink was rerouted, so prompts still waiting for an answer appear under the new
  // tab's id.
  if (tab->ctrl) tab->ctrl->ApprovalsGroup().ReplayPendingPrompts();
  return true;
}

}  // namespace kestrune::desktop
