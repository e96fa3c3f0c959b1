// Keeping the task table honest when events stop coming: settled tasks leave after
// their delay, a task that depends on its controller is polled until the controller
// has moved on, and tasks of tabs that went away are dropped. Every timer here is one
// of the runtime's queue and notes the start it belongs to, so a timer of an earlier
// start never touches a restarted runtime's table.
#include <algorithm>

#include "base/strings.h"
#include "desktop/island/island_runtime_impl.h"

namespace kestrune::desktop {

void DynamicIslandRuntime::Impl::ScheduleTaskSettlementLocked(const DynamicIslandTask& t) {
  const std::chrono::milliseconds delay = DynamicIslandTaskSettlementDelay(t, opts.settlement);
  if (delay.count() <= 0 || !StartedLocked()) return;
  std::weak_ptr<Impl> self = weak_from_this();
  opts.timers->After(delay,
                     [self, start = run_seq, id = t.task_id, rev = t.terminal_revision, out = t.outcome] {
                       if (auto impl = self.lock()) impl->SettleTask(start, id, rev, out);
                     });
}

void DynamicIslandRuntime::Impl::SettleTask(uint64_t start, const std::string& task_id, uint64_t revision,
                                            const std::string& outcome) {
  const std::string active = ResolveTabContext("").active_tab_id;
  std::lock_guard lock(mu);
  if (start != run_seq || !StartedLocked()) return;
  const DynamicIslandTask* t = FindTaskLocked(task_id);
  // Another turn-done of the same task raised its revision: its own timer decides.
  if (t == nullptr || t->terminal_revision != revision || t->outcome != outcome) return;
  ClearTaskLocked(active, DynamicIslandTaskIdentityFromTask(*t));
}

void DynamicIslandRuntime::Impl::ScheduleTaskReconcileLocked(const DynamicIslandTaskIdentity& id) {
  if (id.task_id.empty() || !StartedLocked()) return;
  if (reconciling.contains(id.task_id)) return;
  const uint64_t seq = ++reconcile_seq;
  reconciling[id.task_id] = seq;
  const Time deadline = clock().Now().Add(kIslandReconcileLimit);
  std::weak_ptr<Impl> self = weak_from_this();
  opts.timers->After(kIslandReconcileDelay, [self, start = run_seq, seq, id, deadline] {
    if (auto impl = self.lock()) impl->ReconcileStep(start, seq, id, deadline, kIslandReconcileDelay);
  });
}

// One link of the poller's chain: a check, then the next link after the doubled
// delay, or the end at the limit.
void DynamicIslandRuntime::Impl::ReconcileStep(uint64_t start, uint64_t seq, DynamicIslandTaskIdentity id,
                                               Time deadline, std::chrono::nanoseconds delay) {
  if (ReconcileTaskState(start, id)) {
    EndReconcile(id.task_id, seq);
    return;
  }
  if (delay < kIslandReconcileLongestDelay)
    delay = std::min<std::chrono::nanoseconds>(delay * 2, kIslandReconcileLongestDelay);
  std::lock_guard lock(mu);
  if (start != run_seq || !StartedLocked()) {
    if (auto it = reconciling.find(id.task_id); it != reconciling.end() && it->second == seq)
      reconciling.erase(it);
    return;
  }
  std::weak_ptr<Impl> self = weak_from_this();
  const Time now = clock().Now();
  if (now.Add(delay).After(deadline)) {
    // The limit comes before the next check: the poller ends there.
    opts.timers->After(deadline.Sub(now), [self, id = id.task_id, seq] {
      if (auto impl = self.lock()) impl->EndReconcile(id, seq);
    });
    return;
  }
  opts.timers->After(delay, [self, start, seq, id = std::move(id), deadline, delay] {
    if (auto impl = self.lock()) impl->ReconcileStep(start, seq, id, deadline, delay);
  });
}

void DynamicIslandRuntime::Impl::EndReconcile(const std::string& task_id, uint64_t seq) {
  std::lock_guard lock(mu);
  if (auto it = reconciling.find(task_id); it != reconciling.end() && it->second == seq)
    reconciling.erase(it);
}

bool DynamicIslandRuntime::Impl::ReconcileTaskState(uint64_t start, const DynamicIslandTaskIdentity& id) {
  if (id.task_id.empty() || id.tab_id.empty()) return true;
  const DynamicIslandTabContext c = ResolveTabContext(id.tab_id);
  std::lock_guard lock(mu);
  if (start != run_seq || !StartedLocked()) return true;
  const DynamicIslandTask* t = FindTaskLocked(id.task_id);
  if (!DynamicIslandTaskMatchesIdentity(t, id)) return true;
  if (!DynamicIslandTaskNeedsReconcile(*t)) return true;
  if (!DynamicIslandContextMatchesIdentity(c, id)) {
    ClearTaskLocked(c.active_tab_id, id);
    return true;
  }
  if (c.status.Running || c.status.PendingPrompt) return false;
  if (DynamicIslandTaskCanResume(*t)) return true;
  ClearTaskLocked(c.active_tab_id, id);
  return true;
}

void DynamicIslandRuntime::Impl::InvalidateTabs(const std::vector<std::string>& tab_ids) {
  std::vector<std::string> ids;
  for (const std::string& raw : tab_ids) {
    std::string id(strings::TrimSpace(raw));
    if (!id.empty()) ids.push_back(std::move(id));
  }
  if (ids.empty()) return;
  {
    std::lock_guard lock(mu);
    if (!paths_resolved) return;  // never started: no file to write, no lookup to make
  }
  const std::string active = ResolveTabContext("").active_tab_id;
  std::lock_guard lock(mu);
  if (!paths_resolved) return;  // never started: no file to write
  auto named = [&](const std::string& tab) { return std::find(ids.begin(), ids.end(), tab) != ids.end(); };
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (named(it->second.tab_id)) {
      reconciling.erase(it->first);
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& id : ids) current_by_tab.erase(id);
  ProjectSelectedTaskLocked(active);
  if (selected_task_id.empty()) {
    snapshot.awake = false;
    ProjectSelectedTaskLocked(active);
  }
  CommitLocked(false);
}

void DynamicIslandRuntime::Impl::InvalidateStalePrimary(std::string_view active_tab_id,
                                                        const DynamicIslandTaskIdentity& id) {
  bool cleared = false;
  {
    std::lock_guard lock(mu);
    if (DynamicIslandTaskMatchesIdentity(FindTaskLocked(id.task_id), id)) {
      ClearTaskLocked(active_tab_id, id);
      cleared = true;
    }
  }
  if (!cleared) return;
  std::function<void(std::string_view)> tell;
  {
    std::lock_guard lock(mu);
    tell = notice;
  }
  if (tell) tell("target_unavailable");
}

}  // namespace kestrune::desktop
