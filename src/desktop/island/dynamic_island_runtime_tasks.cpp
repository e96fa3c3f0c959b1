// The task projection: each event of a tab moves its turn's task, and the task that
// needs the user most is copied into the snapshot the window reads.
#include "desktop/island/island_tasks.h"

#include <map>

#include "base/strings.h"
#include "desktop/island/island_runtime_impl.h"

namespace kestrune::desktop {

namespace {

// Text of spaces alone counts as empty too, so such an id is refused and such a tool error reads
// as no error.
bool IslandBlank(std::string_view s) {
  return strings::TrimSpace(s).empty();
}

// The two kinds ApplyDynamicIslandTurnDone gives to an ended turn that can be taken up again;
// "none" is the answer for the rest.
bool IslandResumable(const DynamicIslandTask& t) {
  return t.resume_kind == "retry_task" || t.resume_kind == "continue_summary";
}

// A request sets these three together, so they go together: a badge left behind would still mark a
// question that is no longer open.
void IslandClearPending(DynamicIslandTask& t) {
  t.badge.clear();
  t.pending_kind.clear();
  t.pending_id.clear();
}

}  // namespace

// A copy of the keys, not a pointer, so a timer or poller can hold it after the task has left the
// table and compare it later.
DynamicIslandTaskIdentity DynamicIslandTaskIdentityFromTask(const DynamicIslandTask& t) {
  return {t.task_id, t.tab_id, t.binding_id, t.submission_id, t.run_generation};
}

// Tab "t1", binding "b2" and run 3 give "t1:b2:3". A blank part or run 0 gives an empty id, which
// callers take as "no task".
std::string DynamicIslandTaskID(std::string_view tab_id, std::string_view binding_id,
                                uint64_t run_generation) {
  if (IslandBlank(tab_id) || IslandBlank(binding_id) || run_generation == 0) return "";
  return std::string(tab_id) + ":" + std::string(binding_id) + ":" + std::to_string(run_generation);
}

// Names are trimmed and lower-cased first, so " Bash " is "command". A tool not listed here is
// "execution". The codes returned are keys of the window's ActivityWords table, so a new one needs
// words there.
std::string DynamicIslandToolActivity(std::string_view tool_name) {
  const std::string name = strings::ToLower(strings::TrimSpace(tool_name));
  if (name == "web" || name == "search" || name == "web_search") return "search";
  if (name == "bash" || name == "shell" || name == "exec_command") return "command";
  if (name == "edit" || name == "write" || name == "apply_patch") return "files";
  if (name == "task" || name == "spawn_agent") return "collaboration";
  return "execution";
}

// "attention" and "settled" rank 0 like any unknown stage: waiting for the user or ending says
// nothing about how far the work got.
int DynamicIslandStageRank(std::string_view stage) {
  if (stage == "context") return 1;
  if (stage == "reasoning") return 2;
  if (stage == "execution") return 3;
  if (stage == "finalizing") return 4;
  return 0;
}

// The reached stage only climbs. A tool result after a message moves t.stage back to "execution",
// but 3 is not above 4, so "finalizing" stays reached.
void AdvanceDynamicIslandReachedStage(DynamicIslandTask& t, std::string_view stage) {
  if (DynamicIslandStageRank(stage) > DynamicIslandStageRank(t.reached_stage)) t.reached_stage = stage;
}

bool DynamicIslandTaskCanCancel(const DynamicIslandTask& t, const control::RuntimeStatus& status) {
  return status.Cancellable && !IslandBlank(t.binding_id);
}

bool DynamicIslandTaskCanResume(const DynamicIslandTask& t) {
  return t.target_available && IslandResumable(t);
}

// True while the user has something to do about the task. Such a task gets no settlement delay and
// is watched by the reconcile poller instead.
bool DynamicIslandTaskActionable(const DynamicIslandTask& t) {
  return t.target_available && (t.lifecycle == "waiting" || IslandResumable(t));
}

// In these lifecycles a turn is still open, so the controller must be asked whether it really goes
// on; "completed", "error" and "interrupted" have ended.
bool DynamicIslandLifecycleNeedsController(std::string_view lifecycle) {
  return lifecycle == "running" || lifecycle == "waiting" || lifecycle == "stopping" ||
         lifecycle == "finalizing";
}

bool DynamicIslandTaskNeedsReconcile(const DynamicIslandTask& t) {
  return DynamicIslandLifecycleNeedsController(t.lifecycle) || DynamicIslandTaskActionable(t);
}

// Zero means the task does not leave by time. The actionable test comes first, so a retryable
// failure or an open question stays until something else clears it.
std::chrono::milliseconds DynamicIslandTaskSettlementDelay(const DynamicIslandTask& t,
                                                           const DynamicIslandSettlementDurations& d) {
  if (DynamicIslandTaskActionable(t)) return {};
  if (t.outcome == "succeeded") return d.succeeded;
  if (t.outcome == "cancelled") return d.cancelled;
  if (t.outcome == "failed_terminal") return d.failed;
  return {};
}

// The projection's own check of the settlement delay, beside the timer: settled at 10000 with a
// delay of 3000, a task is expired from 13000 on. A settled_at of 0 means it has not ended and
// never expires.
bool DynamicIslandTaskReceiptExpired(const DynamicIslandTask& t, const DynamicIslandSettlementDurations& d,
                                     int64_t now_ms) {
  const std::chrono::milliseconds delay = DynamicIslandTaskSettlementDelay(t, d);
  if (delay.count() <= 0) return false;
  return t.settled_at > 0 && now_ms - t.settled_at >= delay.count();
}

// The active tab weighs only between tasks in the same kind of lifecycle: running there gives 400,
// which still loses to one stopping elsewhere at 450 and to any waiting one at 600. The gaps keep
// the groups apart.
int DynamicIslandTaskPriority(const DynamicIslandTask& t, bool active_tab) {
  if (!t.target_available) return 0;
  if (t.lifecycle == "waiting") return 600;
  if (IslandResumable(t)) return 500;
  if (t.lifecycle == "stopping") return active_tab ? 460 : 450;
  if (t.lifecycle == "running" || t.lifecycle == "finalizing") return active_tab ? 400 : 350;
  if (t.outcome != "none") return 200;
  return 0;
}

void ApplyDynamicIslandTurnDone(DynamicIslandTask& t, const event::Event& e, int64_t now_ms) {
  t.can_cancel = false;
  t.pending_kind.clear();
  t.pending_id.clear();
  t.stage = "settled";
  // Each end gets its own number, so a settlement timer set for an earlier end of this task finds
  // another revision and leaves it alone.
  ++t.terminal_revision;
  t.settled_at = now_ms;
  auto set = [&](const char* lifecycle, const char* state, const char* activity, const char* outcome,
                 const char* resume, bool retained, const char* badge) {
    t.lifecycle = lifecycle;
    t.state = state;
    t.activity = activity;
    t.outcome = outcome;
    t.resume_kind = resume;
    t.has_retained_result = retained;
    t.badge = badge;
  };
  // An error carried by the event counts as a failure whatever its run_outcome says, unless one of
  // the two cases tested before it applies.
  const bool failed = static_cast<bool>(e.err) || e.run_outcome == event::kRunFailed;
  // The order decides: a cancelled run that also carries an error ends as "cancelled", and a
  // failed summary is offered for continuing before can_resume is looked at.
  if (e.run_outcome == event::kRunCancelled)
    set("interrupted", "stopped", "cancelled", "cancelled", "none", false, "");
  else if (e.final_summary_failed)
    set("interrupted", "result_pending", "summary_failed", "final_summary_failed", "continue_summary", true,
        "");
  else if (failed && e.can_resume)
    set("error", "error", "failed", "failed_retryable", "retry_task", false, "×");
  else if (failed)
    set("error", "failed", "failed", "failed_terminal", "none", false, "×");
  else {
    set("completed", "done", "completed", "succeeded", "none", true, "✓");
    // Success alone raises the reached stage; the other ends keep the stage at which the work
    // stopped.
    AdvanceDynamicIslandReachedStage(t, "finalizing");
  }
  // Comes last because it depends on the resume_kind chosen above.
  t.can_resume = DynamicIslandTaskCanResume(t);
}

// A state machine for one task: it changes t and reports what the snapshot should do, without
// touching the table or the window. An empty effect means the event was ignored, and HandleEvent
// then commits nothing.
DynamicIslandEventEffect ApplyDynamicIslandEvent(DynamicIslandTask& t, const event::Event& e,
                                                 const control::RuntimeStatus& status, int64_t now_ms) {
  using event::Kind;
  // Both are read before the switch, since move overwrites the lifecycle and the stage.
  const bool waiting = t.lifecycle == "waiting";
  const std::string before = t.stage;
  auto move = [&](const char* lifecycle, const char* state, std::string activity, const char* stage) {
    t.lifecycle = lifecycle;
    t.state = state;
    t.activity = std::move(activity);
    t.stage = stage;
    // Computed anew at each move, because the controller's status may differ from one event to the
    // next.
    t.can_cancel = DynamicIslandTaskCanCancel(t, status);
  };
  DynamicIslandEventEffect fx{.applied = true};
  switch (e.kind) {
    case Kind::kTurnStarted:
      move("running", "calibrating", "calibrating", "context");
      AdvanceDynamicIslandReachedStage(t, "context");
      IslandClearPending(t);
      t.can_resume = false;
      fx.wake = fx.collapse = true;
      return fx;
    case Kind::kReasoning:
    case Kind::kPhase:
    case Kind::kCompactionStarted:
    case Kind::kCompactionDone:
      // Thinking, text and results that still arrive during an open request must not hide it. A
      // full tool dispatch, a retry, a new turn or the turn's end does leave "waiting".
      if (waiting) return {};
      move("running", "crystallizing", "reasoning", "reasoning");
      AdvanceDynamicIslandReachedStage(t, "reasoning");
      // Wakes on a change of stage only: ten reasoning events in a row wake the island once, not
      // ten times.
      fx.wake = t.stage != before;
      return fx;
    case Kind::kMessage:
      if (waiting) return {};
      move("finalizing", "flow", "finalizing", "finalizing");
      AdvanceDynamicIslandReachedStage(t, "finalizing");
      fx.wake = t.stage != before;
      return fx;
    case Kind::kToolDispatch:
      // A dispatch still being put together changes nothing; the complete one moves the task and
      // drops the pending request.
      if (e.tool.partial) return {};
      move("running", "flow", DynamicIslandToolActivity(e.tool.name), "execution");
      AdvanceDynamicIslandReachedStage(t, "execution");
      IslandClearPending(t);
      fx.wake = t.stage != before;
      return fx;
    case Kind::kToolResult:
      if (waiting) return {};
      move("running", "flow", IslandBlank(e.tool.err) ? "results" : "adjusting", "execution");
      AdvanceDynamicIslandReachedStage(t, "execution");
      // No wake here: a result follows its dispatch, which already woke the island if the stage
      // changed.
      return fx;
    case Kind::kApprovalRequest:
    case Kind::kAskRequest: {
      const bool approval = e.kind == Kind::kApprovalRequest;
      // The stage becomes "attention" without advancing the reached stage, so the progress made
      // before the question is kept.
      move("waiting", "attention", approval ? "approval" : "choice", "attention");
      t.badge = "!";
      t.pending_kind = approval ? "approval" : "ask";
      t.pending_id = approval ? e.approval.id : e.ask.id;
      fx.wake = true;
      return fx;
    }
    case Kind::kRetrying:
      move("running", "flow", "recovering", "execution");
      AdvanceDynamicIslandReachedStage(t, "execution");
      t.badge.clear();
      fx.wake = true;
      return fx;
    case Kind::kTurnDone:
      ApplyDynamicIslandTurnDone(t, e, now_ms);
      fx.wake = true;
      return fx;
    default:
      return {};
  }
}

// Accepts null, so a lookup's result can be passed straight in. An id without a submission matches
// any submission; the other keys must be equal.
bool DynamicIslandTaskMatchesIdentity(const DynamicIslandTask* t, const DynamicIslandTaskIdentity& id) {
  if (t == nullptr || id.task_id.empty() || id.task_id != t->task_id) return false;
  if (t->tab_id != id.tab_id || t->binding_id != id.binding_id || t->run_generation != id.run_generation)
    return false;
  return id.submission_id.empty() || id.submission_id == t->submission_id;
}

// Asks whether the tab still runs the very turn the id names. A status with neither run nor
// submission is judged by tab and binding alone; with either one set, both must match, so an id of
// run 3 fails against run 4.
bool DynamicIslandContextMatchesIdentity(const DynamicIslandTabContext& c,
                                         const DynamicIslandTaskIdentity& id) {
  if (c.tab_id != id.tab_id || c.binding_id != id.binding_id) return false;
  if (c.status.RunGeneration != 0 || !c.status.SubmissionID.empty())
    return c.status.RunGeneration == id.run_generation && c.status.SubmissionID == id.submission_id;
  return true;
}

// ---- the runtime's side ----

DynamicIslandTask* DynamicIslandRuntime::Impl::FindTaskLocked(std::string_view task_id) {
  // The pointer leads into the table and dies with its entry; ProjectSelectedTaskLocked and
  // ClearTaskLocked may both erase entries.
  auto it = tasks.find(std::string(task_id));
  return it == tasks.end() ? nullptr : &it->second;
}

// Finds the tab's current task or makes it. A turn start with a run number points the tab at the
// new run; other events stay with the current task, or adopt the running turn if the tab has none,
// as when the island was started in mid-turn. Null means there is no turn to attach the event to.
DynamicIslandTask* DynamicIslandRuntime::Impl::TaskForEventLocked(const DynamicIslandTabContext& c,
                                                                  const event::Event& e) {
  const uint64_t run = c.status.RunGeneration;
  std::string current;
  if (auto it = current_by_tab.find(c.tab_id); it != current_by_tab.end()) current = it->second;
  if (e.kind == event::Kind::kTurnStarted && run != 0) {
    const std::string id = DynamicIslandTaskID(c.tab_id, c.binding_id, run);
    // A new turn replaces the tab's previous task at once, finished or not.
    if (!current.empty() && current != id) tasks.erase(current);
    current = id;
    current_by_tab[c.tab_id] = current;
  } else if (current.empty() && run != 0) {
    current = DynamicIslandTaskID(c.tab_id, c.binding_id, run);
    current_by_tab[c.tab_id] = current;
  }
  // The id can also come out empty from a blank part; the entry that may just have been stored for
  // the tab is taken out again.
  if (current.empty()) {
    current_by_tab.erase(c.tab_id);
    return nullptr;
  }
  // An existing task keeps its state; the identity is filled in for a new one.
  auto [it, made] = tasks.try_emplace(current);
  DynamicIslandTask& t = it->second;
  if (made) {
    t.task_id = current;
    t.tab_id = c.tab_id;
    t.binding_id = c.binding_id;
    t.run_generation = run;
  }
  // An empty name means unknown here and must not wipe the one already shown.
  if (!c.project_name.empty()) t.project_name = c.project_name;
  if (!c.task_title.empty()) t.task_title = c.task_title;
  if (!e.submission_id.empty())
    t.submission_id = e.submission_id;
  else if (!c.status.SubmissionID.empty())
    t.submission_id = c.status.SubmissionID;
  if (run != 0) t.run_generation = run;
  return &t;
}

// Takes an event from its tab to the snapshot: look up the context, find the task, apply, project,
// commit, then set the timers.
void DynamicIslandRuntime::Impl::HandleEvent(std::string_view tab_id, std::string_view binding_id,
                                             const event::Event& e) {
  if (binding_id.empty()) return;
  {
    // An island that is off (or not started yet) costs an event no lookup.
    std::lock_guard lock(mu);
    if (!StartedLocked()) return;
  }
  // Looked up before the lock: the App's lock and the controller's come first.
  const DynamicIslandTabContext c = ResolveTabContext(tab_id);
  // An event from a binding the tab no longer has would otherwise move the task of its successor.
  if (binding_id != c.binding_id) return;
  std::lock_guard lock(mu);
  // Asked again, since the runtime may have been stopped while the lock was free for the lookup.
  if (!StartedLocked()) return;
  DynamicIslandTask* t = TaskForEventLocked(c, e);
  if (t == nullptr) return;
  const int64_t now = clock().Now().UnixMilli();
  const DynamicIslandEventEffect fx = ApplyDynamicIslandEvent(*t, e, c.status, now);
  if (!fx.applied) return;
  t->updated_at = now;
  if (fx.collapse) snapshot.expanded = false;
  // The projection below may erase the task t points to, so what follows works from a copy.
  const DynamicIslandTask copy = *t;
  ProjectSelectedTaskLocked(c.active_tab_id);
  CommitLocked(fx.wake);
  const DynamicIslandTaskIdentity id = DynamicIslandTaskIdentityFromTask(copy);
  // The two timers exclude each other: an actionable task has a zero settlement delay, so it gets
  // the poller, and the others get their removal.
  if (e.kind == event::Kind::kTurnDone) {
    ScheduleTaskSettlementLocked(copy);
    if (DynamicIslandTaskActionable(copy)) ScheduleTaskReconcileLocked(id);
  } else if (DynamicIslandLifecycleNeedsController(copy.lifecycle)) {
    ScheduleTaskReconcileLocked(id);
  }
}

// Drops tasks that are gone or expired, picks the one of highest priority and overwrites the
// snapshot's task fields from it. It leaves awake and expanded alone and does not commit; callers
// do that after it.
void DynamicIslandRuntime::Impl::ProjectSelectedTaskLocked(std::string_view active_tab_id) {
  const int64_t now = clock().Now().UnixMilli();
  const DynamicIslandTask* best = nullptr;
  // Below the lowest priority, so the first task kept becomes best even at 0, and best is not null
  // once the tie-break reads it.
  int best_priority = -1;
  for (auto it = tasks.begin(); it != tasks.end();) {
    const DynamicIslandTask& t = it->second;
    if (!t.target_available || DynamicIslandTaskReceiptExpired(t, opts.settlement, now)) {
      // The tab may already point at a newer turn, whose entry must stay.
      if (auto cur = current_by_tab.find(t.tab_id); cur != current_by_tab.end() && cur->second == it->first)
        current_by_tab.erase(cur);
      it = tasks.erase(it);
      continue;
    }
    const int p = DynamicIslandTaskPriority(t, t.tab_id == active_tab_id);
    // Equal priorities go to the task updated last, for instance two running in background tabs at
    // 350 each. best points into the table, so erasing other entries must not move it.
    if (p > best_priority || (p == best_priority && t.updated_at > best->updated_at)) {
      best = &t;
      best_priority = p;
    }
    ++it;
  }
  DynamicIslandSnapshotView& s = snapshot;
  s.title.clear();
  s.meta.clear();
  s.progress = 0;
  if (best == nullptr) {
    selected_task_id.clear();
    s.task_id = s.tab_id = s.binding_id = s.submission_id = s.project_name = s.task_title = "";
    s.pending_kind = s.pending_id = s.badge = "";
    s.run_generation = 0;
    s.can_cancel = s.can_resume = s.target_available = s.has_retained_result = false;
    s.outcome = s.resume_kind = "none";
    s.lifecycle = s.activity = s.stage = s.reached_stage = "idle";
    // The state depends on awake, so a caller that changes awake has to project again.
    s.state = s.awake ? "idle" : "quiet";
    return;
  }
  const DynamicIslandTask& t = *best;
  selected_task_id = t.task_id;
  s.task_id = t.task_id;
  s.tab_id = t.tab_id;
  s.binding_id = t.binding_id;
  s.submission_id = t.submission_id;
  s.run_generation = t.run_generation;
  s.project_name = t.project_name;
  s.task_title = t.task_title;
  s.lifecycle = t.lifecycle;
  s.state = t.state;
  s.activity = t.activity;
  s.stage = t.stage;
  s.reached_stage = t.reached_stage;
  s.badge = t.badge;
  s.pending_kind = t.pending_kind;
  s.pending_id = t.pending_id;
  s.can_cancel = t.can_cancel;
  s.can_resume = t.can_resume;
  s.outcome = t.outcome;
  s.target_available = t.target_available;
  s.has_retained_result = t.has_retained_result;
  s.resume_kind = t.resume_kind;
}

// Takes a task out of everything that names it, then projects and commits without waking. Removing
// the reconcile mark lets a later turn start a poller of its own.
void DynamicIslandRuntime::Impl::ClearTaskLocked(std::string_view active_tab_id,
                                                 const DynamicIslandTaskIdentity& id) {
  tasks.erase(id.task_id);
  reconciling.erase(id.task_id);
  if (auto cur = current_by_tab.find(id.tab_id); cur != current_by_tab.end() && cur->second == id.task_id)
    current_by_tab.erase(cur);
  ProjectSelectedTaskLocked(active_tab_id);
  // With nothing left the island goes to sleep. The first projection gave "idle" while still
  // awake; the second turns that into "quiet".
  if (selected_task_id.empty()) {
    snapshot.awake = false;
    ProjectSelectedTaskLocked(active_tab_id);
  }
  CommitLocked(false);
}

// Renames reach the table in three steps: collect the tabs under the lock, look them up without
// it, then compare and write under it again.
void DynamicIslandRuntime::Impl::NamesChanged() {
  std::vector<std::string> tabs;
  {
    std::lock_guard lock(mu);
    if (!StartedLocked()) return;
    for (const auto& [id, t] : tasks) tabs.push_back(t.tab_id);
  }
  if (tabs.empty()) return;
  // Looked up before the lock, as for an event: the App's lock comes first.
  std::map<std::string, DynamicIslandTabContext> contexts;
  std::string active;
  for (const std::string& tab : tabs) {
    if (contexts.contains(tab)) continue;
    DynamicIslandTabContext c = ResolveTabContext(tab);
    active = c.active_tab_id;
    contexts.emplace(tab, std::move(c));
  }
  std::lock_guard lock(mu);
  if (!StartedLocked()) return;
  bool changed = false;
  for (auto& [id, t] : tasks) {
    auto c = contexts.find(t.tab_id);
    // A tab that could not be read now (or was rebound since) keeps the names it had.
    if (c == contexts.end() || c->second.binding_id != t.binding_id) continue;
    // Title and project name go through the same test: an empty or unchanged name writes nothing,
    // and without any change there is no commit.
    for (auto [field, now] : {std::pair{&t.task_title, &c->second.task_title},
                              std::pair{&t.project_name, &c->second.project_name}}) {
      if (now->empty() || *field == *now) continue;
      *field = *now;
      changed = true;
    }
  }
  if (!changed) return;
  ProjectSelectedTaskLocked(active);
  CommitLocked(false);
}

// ---- the host ----

DynamicIslandTabContext DynamicIslandRuntime::Impl::ResolveTabContext(std::string_view tab_id) {
  // A function given in the options takes the host's place entirely.
  if (opts.tab_context) return opts.tab_context(tab_id);
  return WithHost([&](DynamicIslandHost* h) {
    if (h != nullptr) return h->IslandTabContext(tab_id);
    // Without a host the binding stays empty, so HandleEvent drops the event at its binding check.
    DynamicIslandTabContext c;
    c.tab_id = std::string(tab_id);
    return c;
  });
}

void DynamicIslandRuntime::Impl::ShowMainWindow() {
  WithHost([](DynamicIslandHost* h) {
    if (h != nullptr) h->ShowMainWindow();
  });
}

// False without a host; the payload is then not moved from.
bool DynamicIslandRuntime::Impl::EmitToMainWindow(std::string_view name, Json payload) {
  return WithHost(
      [&](DynamicIslandHost* h) { return h != nullptr && h->EmitToMainWindow(name, std::move(payload)); });
}

void DynamicIslandRuntime::Impl::SetHost(DynamicIslandHost* h) {
  std::unique_lock lock(host_mu);
  host = h;
  // Taking the host away blocks until host_calls is back to zero, so the caller can destroy the
  // host afterwards. It must not be done from inside a counted call, which would wait for itself.
  if (h == nullptr) host_idle.wait(lock, [&] { return host_calls == 0; });
}

}  // namespace kestrune::desktop
