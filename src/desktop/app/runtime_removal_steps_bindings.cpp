// Taking the runtimes of a session or a topic out of the App, and putting them back
// where they were when their preparation fails. Both edit the tab map, the order,
// the active tab and the detached runtimes in one write hold of the App lock; the
// tabs file is collected in that hold and written after it.
#include <algorithm>

#include "base/strings.h"
#include "desktop/app/session_removal.h"
#include "desktop/core/lock_order.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/session_gates.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/tabs/tabs_file_store.h"
#include "desktop/tabs/telemetry_retry.h"
#include "event/event.h"

namespace kestrune::desktop {

// The NUL between the parts makes keys compare part by part: first the session's owner key, then
// the tab id, then the detached key. NUL sorts below every other character, so a shorter part goes
// before a longer one that begins with it. A record without a tab counts as having an empty id.
std::string RemovedSessionRuntimeOrderKey(const RemovedSessionRuntime& r) {
  std::string key = TelemetryRetryOwnerKey(r.session_path);
  key += '\0';
  key += r.tab ? r.tab->id : "";
  key += '\0';
  key += r.detached_key;
  return key;
}

namespace {

// Copies what later steps read, and holds the tab itself, so the runtime outlives its erasure from
// the registry. The session directory and path stay unset here: the match function fills them in
// for the runtimes it accepts.
RemovedSessionRuntime RecordOf(const std::shared_ptr<WorkspaceTab>& tab) {
  RemovedSessionRuntime r;
  r.tab = tab;
  r.ctrl = tab->ctrl;
  r.sink = tab->sink;
  r.scope = tab->place.scope;
  r.workspace_root = tab->place.workspace_root;
  r.topic_id = tab->place.topic_id;
  r.read_only = tab->read_only;
  return r;
}

}  // namespace

// The caller holds the App lock for writing. The match function both chooses a runtime and
// completes its record, so its changes to the record count only when it returns true. Visible tabs
// are taken before detached runtimes, so they come first in the result.
RemovedRuntimeBindings RuntimeRemovalSteps::TakeOutRuntimesLocked(
    const std::function<bool(const WorkspaceTab&, RemovedSessionRuntime&)>& match) {
  RemovedRuntimeBindings out;
  // Positions are read before anything is erased, so each index refers to the full order. Taking B
  // and C out of A, B, C records 1 and 2, even though the order has already shrunk when C goes.
  auto [order, changed] = registry_.OrderedTabIDsSnapshotLocked();
  if (changed) registry_.SetOrderLocked(order);
  std::map<std::string, int> position;
  for (size_t i = 0; i < order.size(); ++i) position[order[i]] = int(i);
  registry_.EraseTabsIfLocked([&](const std::string& id, const std::shared_ptr<WorkspaceTab>& tab) {
    RemovedSessionRuntime r = RecordOf(tab);
    if (!match(*tab, r)) return false;
    r.visible = true;
    // A tab that the order doesn't list gets -1, which a restore clamps to the front.
    r.order_index = position.contains(id) ? position[id] : -1;
    r.was_active = id == registry_.active_id();
    registry_.RemoveFromOrderLocked(id);
    // An empty active id marks the place as vacant until both passes are done; the first tab left
    // in the order then takes it.
    if (r.was_active) registry_.SetActiveIDLocked("");
    out.removed.push_back(std::move(r));
    return true;
  });
  registry_.EraseDetachedIfLocked([&](const std::string& key, const std::shared_ptr<WorkspaceTab>& tab) {
    if (!tab) return false;
    RemovedSessionRuntime r = RecordOf(tab);
    if (!match(*tab, r)) return false;
    // The key is kept so that a restore can put the runtime back under the same one.
    r.detached_key = key;
    out.removed.push_back(std::move(r));
    return true;
  });
  if (!out.removed.empty()) {
    const RemovedSessionRuntime& first = out.removed.front();
    // The first record gives the scope, root and topic of the replacement tab. Whether one is
    // needed is settled below, once the next active tab has been chosen.
    out.fallback = {false, first.scope, first.workspace_root, first.topic_id};
  }
  if (registry_.active_id().empty() && !registry_.order().empty())
    registry_.SetActiveIDLocked(registry_.order().front());
  // Only visible tabs count here: with the last tab gone, a replacement is needed even if detached
  // runtimes remain.
  out.fallback.needed = !out.removed.empty() && registry_.tabs().empty();
  return out;
}

// Every record gets the directory and path exactly as passed in, because the teardown later finds
// a session's records by comparing both strings for equality.
RemovedRuntimeBindings RuntimeRemovalSteps::RemoveSessionRuntimeBindings(const std::string& dir,
                                                                         const std::string& path) {
  RemovedRuntimeBindings out;
  TabsCollection tabs_file;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    out = TakeOutRuntimesLocked([&](const WorkspaceTab& tab, RemovedSessionRuntime& r) {
      if (!TabMatchesSession(&tab, dir, path)) return false;
      r.session_dir = dir;
      r.session_path = path;
      return true;
    });
    tabs_file = host_.CollectTabsLocked("", nullptr);
  }
  // The runtimes are out whether or not the file says so yet: its next write will.
  (void)tabs_file_.SaveTabsWriteStrict(tabs_file);
  return out;
}

RemovedRuntimeBindings RuntimeRemovalSteps::RemoveTopicRuntimeBindings(const std::string& topic_id) {
  RemovedRuntimeBindings out;
  TabsCollection tabs_file;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    out = TakeOutRuntimesLocked([&](const WorkspaceTab& tab, RemovedSessionRuntime& r) {
      if (tab.place.topic_id != topic_id) return false;
      // A topic can span several sessions, so each record takes the directory and path of its own
      // tab rather than one shared pair.
      r.session_dir = bindings_.TabRuntimeSessionDir(&tab);
      r.session_path = SessionRuntimeKey(CurrentSessionPath(tab));
      return true;
    });
    // Without a topic id the fallback opens a blank tab in the same scope and root instead of the
    // topic just removed.
    out.fallback.topic_id.clear();
    tabs_file = host_.CollectTabsLocked("", nullptr);
  }
  (void)tabs_file_.SaveTabsWriteStrict(tabs_file);
  return out;
}

// Undoes a take-out whose preparation failed before its point of no return. The registry may have
// changed in between, so whatever now occupies a tab id or detached key stays, and the record
// competing for it is passed over.
void RuntimeRemovalSteps::RestoreRemovedSessionRuntimeBindings(const RemovedSessionRuntimes& removed) {
  if (removed.empty()) return;
  TabsCollection tabs_file;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    std::vector<const RemovedSessionRuntime*> visible;
    for (const RemovedSessionRuntime& r : removed) {
      if (!r.tab) continue;
      r.tab->removed = false;
      if (r.visible) {
        if (registry_.tabs().contains(r.tab->id)) continue;  // another tab took the id meanwhile
        registry_.PutTabLocked(r.tab->id, r.tab);
        visible.push_back(&r);
        continue;
      }
      // The recorded key comes first; a record without one falls back to the key of its session
      // path.
      std::string key = r.detached_key.empty() ? SessionRuntimeKey(r.session_path) : r.detached_key;
      if (key.empty() || registry_.detached().contains(key)) continue;
      registry_.PutDetachedLocked(key, r.tab);
    }
    // Lowest index first, so each tab finds its earlier neighbours already in place. With A and B
    // taken from A, B, C, inserting A at 0 and B at 1 gives A, B, C; the other way round would
    // give A, C, B. Equal indexes, such as two of -1, are settled by tab id.
    std::stable_sort(visible.begin(), visible.end(), [](const auto* a, const auto* b) {
      if (a->order_index != b->order_index) return a->order_index < b->order_index;
      return a->tab->id < b->tab->id;
    });
    for (const RemovedSessionRuntime* r : visible) {
      registry_.RemoveFromOrderLocked(r->tab->id);
      // Tabs may have closed since the removal, so an index past the end means the end.
      long at = std::clamp(long(r->order_index), 0L, long(registry_.order().size()));
      registry_.InsertInOrderLocked(at, r->tab->id);
      // This overrides the substitute chosen when the tab was taken out.
      if (r->was_active) registry_.SetActiveIDLocked(r->tab->id);
    }
    if ((registry_.active_id().empty() || !registry_.tabs().contains(registry_.active_id())) && !registry_.order().empty())
      registry_.SetActiveIDLocked(registry_.order().front());
    tabs_file = host_.CollectTabsLocked("", nullptr);
  }
  (void)tabs_file_.SaveTabsWriteStrict(tabs_file);
}

}  // namespace kestrune::desktop
