// The floating status window's tasks: one per turn of a tab, projected from the tab's
// events into a lifecycle, a visual state, an activity, a stage and what the turn
// waits for; their priority, which decides the one task the island shows; and how
// long a settled task stays shown. The rules here are pure; the runtime applies them
// under its lock (island_runtime_impl.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/session_api.h"
#include "event/event.h"

namespace kestrune::desktop {

struct DynamicIslandTask {
  std::string task_id;  // tab id, binding id and run generation joined by colons
  std::string tab_id;
  std::string binding_id;  // the tab's binding when the task was made
  std::string submission_id;
  uint64_t run_generation = 0;
  std::string project_name;
  std::string task_title;
  std::string lifecycle;  // "", running, finalizing, waiting, stopping, interrupted, error, completed
  std::string state;
  std::string activity;
  std::string stage;
  std::string reached_stage;
  std::string badge;         // "", "!", "✓" or "×"
  std::string pending_kind;  // "", "approval" or "ask"
  std::string pending_id;
  bool can_cancel = false;
  bool can_resume = false;
  std::string outcome = "none";
  bool target_available = true;
  bool has_retained_result = false;
  std::string resume_kind = "none";  // "none", "retry_task" or "continue_summary"
  uint64_t terminal_revision = 0;    // turn-done events applied
  int64_t settled_at = 0;            // Unix ms of the last turn-done event
  int64_t updated_at = 0;            // Unix ms of the last change
};

// What names one task wherever an action, a timer or a poller refers to it.
struct DynamicIslandTaskIdentity {
  std::string task_id;
  std::string tab_id;
  std::string binding_id;
  std::string submission_id;
  uint64_t run_generation = 0;
};
DynamicIslandTaskIdentity DynamicIslandTaskIdentityFromTask(const DynamicIslandTask& t);

struct DynamicIslandSettlementDurations {
  std::chrono::milliseconds succeeded{4000};
  std::chrono::milliseconds cancelled{3000};
  std::chrono::milliseconds failed{6000};
};

// Empty when the tab or binding id is blank or the run generation is 0.
std::string DynamicIslandTaskID(std::string_view tab_id, std::string_view binding_id,
                                uint64_t run_generation);
// search, command, files, collaboration or execution.
std::string DynamicIslandToolActivity(std::string_view tool_name);
int DynamicIslandStageRank(std::string_view stage);
void AdvanceDynamicIslandReachedStage(DynamicIslandTask& t, std::string_view stage);

bool DynamicIslandTaskCanCancel(const DynamicIslandTask& t, const control::RuntimeStatus& status);
bool DynamicIslandTaskCanResume(const DynamicIslandTask& t);
// It still waits for something the user can do.
bool DynamicIslandTaskActionable(const DynamicIslandTask& t);
bool DynamicIslandLifecycleNeedsController(std::string_view lifecycle);
bool DynamicIslandTaskNeedsReconcile(const DynamicIslandTask& t);
// Zero when the task does not settle by time.
std::chrono::milliseconds DynamicIslandTaskSettlementDelay(const DynamicIslandTask& t,
                                                           const DynamicIslandSettlementDurations& d);
bool DynamicIslandTaskReceiptExpired(const DynamicIslandTask& t, const DynamicIslandSettlementDurations& d,
                                     int64_t now_ms);
int DynamicIslandTaskPriority(const DynamicIslandTask& t, bool active_tab);

// The turn's end: outcome, resume kind, badge and retained result by the event.
void ApplyDynamicIslandTurnDone(DynamicIslandTask& t, const event::Event& e, int64_t now_ms);

// Applies one event's row to the task; false when the event changes nothing (a kind
// the island does not follow, or one ignored in the task's state). wake says whether
// the change wakes the island.
struct DynamicIslandEventEffect {
  bool applied = false;
  bool wake = false;
  bool collapse = false;  // a new turn collapses the island
};
DynamicIslandEventEffect ApplyDynamicIslandEvent(DynamicIslandTask& t, const event::Event& e,
                                                 const control::RuntimeStatus& status, int64_t now_ms);

// The identity tests of the reconciliation.
bool DynamicIslandTaskMatchesIdentity(const DynamicIslandTask* t, const DynamicIslandTaskIdentity& id);
struct DynamicIslandTabContext;
bool DynamicIslandContextMatchesIdentity(const DynamicIslandTabContext& c,
                                         const DynamicIslandTaskIdentity& id);

}  // namespace kestrune::desktop
