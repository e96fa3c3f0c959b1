// Taking the runtimes of a session or a topic out of the App, and putting them back
// where they were when their preparation fails. Both edit the tab map, the order,
// the active tab and the detached runtimes in one write hold of the App lock; the
// tabs file is collected in that hold and written after it.
#include <algorithm>

#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/lock_order.h"
#include "desktop/session_gates.h"
#include "desktop/tab_registry.h"
#include "desktop/telemetry_retry.h"

namespace kestrune::desktop {

// Orders records by session owner, then tab id, then detached key. The zero byte keeps the fields
// apart, so "a" with "bc" and "ab" with "c" give different keys, and as the smallest byte it lets
// a shorter field sort before a longer one that starts with it. It is appended as a char, since
// the literal "\0" would append nothing.
std::string RemovedSessionRuntimeOrderKey(const RemovedSessionRuntime& r) {
  std::string key = TelemetryRetryOwnerKey(r.session_path);
  key += '\0';
  key += r.tab ? r.tab->id : "";
  key += '\0';
  key += r.detached_key;
  return key;
}

namespace {

// Copies the fields as they are at the removal, so the record still tells what the tab held if the
// tab changes later. The place of the runtime, visible or detached, is left for the caller to fill
// in.
RemovedSessionRuntime RecordOf(const std::shared_ptr<WorkspaceTab>& tab) {
  RemovedSessionRuntime r;
  r.tab = tab;
  r.ctrl = tab->ctrl;
  r.sink = tab->sink;
  r.scope = tab->scope;
  r.workspace_root = tab->workspace_root;
  r.topic_id = tab->topic_id;
  r.read_only = tab->read_only;
  return r;
}

}  // namespace

// The caller must hold the App lock for writing. match both selects and completes: it gets the
// half-filled record and writes the session directory and path into it before returning true.
// Visible tabs are taken first, then detached runtimes, so a visible one leads the result when
// there is one.
RemovedRuntimeBindings App::TakeOutRuntimesLocked(
    const std::function<bool(const WorkspaceTab&, RemovedSessionRuntime&)>& match) {
  RemovedRuntimeBindings out;
  auto [order, changed] = OrderedTabIDsSnapshotLocked();
  if (changed) tab_order_ = order;
  std::map<std::string, int> position;
  // Positions come from the order before anything is taken out. Removing a and c from a, b, c
  // records 0 and 2, not 0 and 1, and the restore relies on that.
  for (size_t i = 0; i < order.size(); ++i) position[order[i]] = int(i);
  for (auto it = tabs_.begin(); it != tabs_.end();) {
    RemovedSessionRuntime r = RecordOf(it->second);
    if (!match(*it->second, r)) {
      ++it;
      continue;
    }
    r.visible = true;
    r.order_index = position.contains(it->first) ? position[it->first] : -1;
    // Must be read before the active id is cleared two lines on.
    r.was_active = it->first == active_tab_id_;
    std::erase(tab_order_, it->first);
    if (r.was_active) active_tab_id_.clear();
    out.removed.push_back(std::move(r));
    it = tabs_.erase(it);
  }
  for (auto it = detached_sessions_.begin(); it != detached_sessions_.end();) {
    // A key may be held by an empty pointer; RecordOf would dereference it, so such entries stay
    // where they are.
    if (!it->second) {
      ++it;
      continue;
    }
    RemovedSessionRuntime r = RecordOf(it->second);
    if (!match(*it->second, r)) {
      ++it;
      continue;
    }
    r.detached_key = it->first;
    out.removed.push_back(std::move(r));
    it = detached_sessions_.erase(it);
  }
  if (!out.removed.empty()) {
    const RemovedSessionRuntime& first = out.removed.front();
    out.fallback = {false, first.scope, first.workspace_root, first.topic_id};
  }
  // An active tab that was not taken out stays active; otherwise the first tab left in the order
  // takes over.
  if (active_tab_id_.empty() && !tab_order_.empty()) active_tab_id_ = tab_order_.front();
  // Decided last, once both maps are final. Detached runtimes that remain do not count: without a
  // tab the window has nothing to show.
  out.fallback.needed = !out.removed.empty() && tabs_.empty();
  return out;
}

RemovedRuntimeBindings App::RemoveSessionRuntimeBindings(const std::string& dir, const std::string& path) {
  RemovedRuntimeBindings out;
  TabsCollection tabs_file;
  {
    // The rank is declared before the lock, so it is released after it. The block ends before the
    // file is written, which keeps the disk write out of the lock.
    LockRankGuard rank(LockRank::kApp);
    std::unique_lock lock(mu_);
    out = TakeOutRuntimesLocked([&](const WorkspaceTab& tab, RemovedSessionRuntime& r) {
      if (!TabMatchesSession(&tab, dir, path)) return false;
      r.session_dir = dir;
      r.session_path = path;
      return true;
    });
    tabs_file = CollectTabsLocked("", nullptr);
  }
  // The runtimes are out whether or not the file says so yet: its next write will.
  (void)SaveTabsWriteStrict(tabs_file);
  return out;
}

// Unlike the removal by session, each record gets the directory and path of its own tab, since one
// topic can span several sessions.
RemovedRuntimeBindings App::RemoveTopicRuntimeBindings(const std::string& topic_id) {
  RemovedRuntimeBindings out;
  TabsCollection tabs_file;
  {
    LockRankGuard rank(LockRank::kApp);
    std::unique_lock lock(mu_);
    out = TakeOutRuntimesLocked([&](const WorkspaceTab& tab, RemovedSessionRuntime& r) {
      if (tab.topic_id != topic_id) return false;
      r.session_dir = TabRuntimeSessionDir(&tab);
      r.session_path = SessionRuntimeKey(CurrentSessionPath(tab));
      return true;
    });
    // The topic itself is going away, so the fallback must not reopen it; a blank id leads to a
    // blank tab of the same scope and root.
    out.fallback.topic_id.clear();
    tabs_file = CollectTabsLocked("", nullptr);
  }
  (void)SaveTabsWriteStrict(tabs_file);
  return out;
}

void App::RestoreRemovedSessionRuntimeBindings(const RemovedSessionRuntimes& removed) {
  if (removed.empty()) return;
  TabsCollection tabs_file;
  {
    LockRankGuard rank(LockRank::kApp);
    std::unique_lock lock(mu_);
    std::vector<const RemovedSessionRuntime*> visible;
    for (const RemovedSessionRuntime& r : removed) {
      if (!r.tab) continue;
      r.tab->removed = false;
      if (r.visible) {
        if (tabs_.contains(r.tab->id)) continue;  // another tab took the id meanwhile
        tabs_[r.tab->id] = r.tab;
        visible.push_back(&r);
        continue;
      }
      // A record without a detached key is filed under the key of its session path. A key that is
      // blank or already taken leaves the runtime out, so a newer one is never replaced.
      std::string key = r.detached_key.empty() ? SessionRuntimeKey(r.session_path) : r.detached_key;
      if (key.empty() || detached_sessions_.contains(key)) continue;
      detached_sessions_[key] = r.tab;
    }
    // Ascending positions make each insert land right. With b, d left of a, b, c, d, putting a at
    // 0 and then c at 2 gives a, b, c, d; c first would give b, d, c and end as a, b, d, c.
    std::stable_sort(visible.begin(), visible.end(), [](const auto* a, const auto* b) {
      if (a->order_index != b->order_index) return a->order_index < b->order_index;
      return a->tab->id < b->tab->id;
    });
    for (const RemovedSessionRuntime* r : visible) {
      std::erase(tab_order_, r->tab->id);
      // A position of -1 becomes 0, and one past the end, when tabs were closed meanwhile, becomes
      // the end.
      long at = std::clamp(long(r->order_index), 0L, long(tab_order_.size()));
      tab_order_.insert(tab_order_.begin() + at, r->tab->id);
      // Takes the focus back from the tab that was made active when this one was taken out.
      if (r->was_active) active_tab_id_ = r->tab->id;
    }
    // Covers an active id that is blank or names a tab no longer in the map.
    if ((active_tab_id_.empty() || !tabs_.contains(active_tab_id_)) && !tab_order_.empty())
      active_tab_id_ = tab_order_.front();
    tabs_file = CollectTabsLocked("", nullptr);
  }
  (void)SaveTabsWriteStrict(tabs_file);
}

}  // namespace kestrune::desktop
