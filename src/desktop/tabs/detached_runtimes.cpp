// Detaching a busy runtime from its tab: filed under its session in the App's
// detached-runtime map, it runs on without reaching the page.
#include "desktop/tabs/runtime_detach.h"

#include "base/hash.h"
#include "base/log.h"
#include "desktop/core/lock_order.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/telemetry/flush.h"

namespace kestrune::desktop {

// The id depends on nothing but the path: the first 8 characters of its SHA-256 digest, written as
// 16 hex digits after the prefix. Two spellings of one path would give two ids, so callers pass
// the canonical path.
std::string DetachedRuntimeTabID(std::string_view session_path) {
  return "detached_" + HexEncode(Sha256(session_path).substr(0, 8));
}

// Swaps the tab's record and its two shutdown hooks together, so the hooks never point at a record
// the tab no longer holds. A null record clears both hooks. The previous record is returned
// unflushed; what becomes of it is the caller's decision.
std::shared_ptr<telemetry::TabTelemetry> InstallTabTelemetry(
    WorkspaceTab& tab, std::shared_ptr<telemetry::TabTelemetry> record) {
  // The hooks capture the shared record and a copy of the id, not the tab that stores them, so
  // they form no cycle with it.
  std::string id = tab.id;
  if (record) {
    tab.shutdown.flush_telemetry = [record](const std::string& sidecar) {
      return record->FlushTelemetryNow(sidecar);
    };
    tab.shutdown.retire_telemetry = [record, id] { telemetry::ShutdownTabTelemetry(*record, id); };
  } else {
    tab.shutdown.flush_telemetry = nullptr;
    tab.shutdown.retire_telemetry = nullptr;
  }
  return std::exchange(tab.telemetry, std::move(record));
}

// The copy shares the controller and the sink with the tab. The writer lease is not copied: the
// caller moves it over, since just one holder may have it.
std::shared_ptr<WorkspaceTab> CloneDetachedRuntimeTab(WorkspaceTab& tab, const std::string& session_path) {
  auto copy = std::make_shared<WorkspaceTab>();
  copy->id = DetachedRuntimeTabID(session_path);
  copy->session_path = session_path;
  copy->place = tab.place;
  copy->shared_host_key = tab.shared_host_key;
  auto [session_id, binding_id] = EnsureEventIdentity(&tab);
  copy->event_identity.Set(std::move(session_id), std::move(binding_id));
  copy->ctrl = tab.ctrl;
  copy->label = tab.label;
  copy->build.ready = tab.build.ready;
  copy->build.startup_err = tab.build.startup_err;
  copy->sink = tab.sink;
  copy->activity_status = tab.activity_status;
  copy->settings.CopySessionSettingsFrom(tab.settings);
  // The copy gets a record of its own, and its retire hook is bound to the detached id rather than
  // to the tab's.
  if (tab.telemetry) InstallTabTelemetry(*copy, tab.telemetry->CopyForHandover());
  return copy;
}

Error FlushTabRecord(WorkspaceTab& tab, std::string_view session_path) {
  if (!tab.telemetry) return {};
  return tab.telemetry->FlushTelemetryNow(TelemetrySidecarPath(session_path));
}

DetachedRuntimes::DetachedRuntimes(TabRegistry& registry, TabRebuildHost& host, SessionsService& sessions,
                                   TabEventRoute& route, Options options)
    : sessions_(sessions), route_(route), registry_(registry), host_(host), options_(std::move(options)) {}

Error DetachedRuntimes::FlushTabTelemetryForLifecycle(WorkspaceTab* tab, std::string_view session_path) {
  if (tab == nullptr) return {};
  // Declared before the lock, so the rank is still in force while the mutex is released.
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForWriting();
  return FlushTabRecord(*tab, session_path);
}

bool DetachedRuntimes::DetachSessionRuntime(const std::shared_ptr<WorkspaceTab>& tab) {
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    if (!DetachSessionRuntimeLocked(tab)) return false;
  }
  if (tab->sink) tab->sink->ClearContext();
  return true;
}

bool DetachedRuntimes::DetachSessionRuntimeLocked(const std::shared_ptr<WorkspaceTab>& tab) {
  // A second detach of the same tab stops here, because the first one took it out of the registry.
  if (!tab || !tab->ctrl || registry_.TabGoneLocked(*tab)) return false;
  std::string path = CanonicalTabSessionPath(CurrentSessionPath(*tab));
  if (path.empty()) return false;
  // A failed write does not hold the detach back: the running runtime keeps its
  // unsaved record and its writer lease, since it still writes both, its record
  // keeps retrying, and when its work is done the record goes to a retry owner.
  if (Error err = FlushTabRecord(*tab, path))
    log::Warn("desktop: telemetry before session detach failed", {{"tab", tab->id}, {"err", err}});
  tab->session_path = path;
  registry_.PutDetachedLocked(path, tab);
  registry_.EraseTabLocked(tab->id);
  registry_.RemoveFromOrderLocked(tab->id);
  return true;
}

bool DetachedRuntimes::DetachRuntimeForReplacement(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return false;
  std::shared_ptr<WorkspaceTab> copy;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    std::string path = CanonicalTabSessionPath(CurrentSessionPath(*tab));
    if (path.empty()) return false;
    // Unlike a detach on close, a failed write refuses here, before the lease, the sink or the
    // detached map is touched, so the tab goes on unchanged.
    if (Error err = FlushTabRecord(*tab, path)) {
      log::Warn("desktop: telemetry before runtime detach failed", {{"tab", tab->id}, {"err", err}});
      return false;
    }
    copy = CloneDetachedRuntimeTab(*tab, path);
    // Moved after the last early return, so a refused switch leaves the lease with the tab.
    copy->session_lease = std::move(tab->session_lease);
    // The copy autosaves its own turns, so its end and the shutdown must quiesce it.
    std::weak_ptr<WorkspaceTab> weak = copy;  // the copy holds the hook: no cycle
    copy->shutdown.quiesce_autosave = [snapshots = options_.snapshots, weak] {
      if (auto held = weak.lock()) snapshots().QuiesceTabAutosave(held);
    };
    registry_.PutDetachedLocked(path, copy);
    // Rerouted in the same write hold that files the copy, so an event carrying the new id finds
    // its holder in the map.
    if (copy->sink) copy->sink->Reroute(&route_, copy->id);
  }
  // The controller's handlers may still be bound to the tab; binding them again makes a later
  // recovery move the copy, which now owns the session.
  BindRecoveryHandlers(copy->ctrl.get(), copy);
  if (copy->sink) copy->sink->ClearContext();
  return true;
}

}  // namespace kestrune::desktop
