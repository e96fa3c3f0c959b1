// The goal of one session: the objective the agent pursues across turns without the
// user, its status, the counters that decide when to stop, and the small JSON file
// beside the session that lets a running goal survive a restart.
//
// State-changing operations never write the file: they serialise the state under the
// machine's lock and hand back a GoalWrite, which the caller passes to WriteState once
// the lock is free, so a slow disk never stalls the prompt composer or a status query.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/goal_markers.h"
#include "control/goal_view.h"
#include "control/recognizers.h"
#include "evidence/receipt.h"

namespace kestrune::control {

inline constexpr int64_t kMaxGoalTurns = 50;
inline constexpr int64_t kGoalBlockRepeats = 3;
inline constexpr std::string_view kGoalCompleteNotice = "goal complete";
inline constexpr std::string_view kGoalBlockedNoticePrefix = "goal blocked: ";
inline constexpr std::string_view kGoalLimitReached = "goal continuation limit reached";

// A read-only copy of the goal, for the prompt composer and the desktop.

// What a state change asks to be written; ok false: nothing.
struct GoalWrite {
  std::string path;
  std::string bytes;
  bool ok = false;
};

// Why the next continuation turn is given a prompt of its own: the claim of completion
// left work open, all work was done and a strict goal asks for a self-check first, or
// the last turns called no tool.
enum class GoalInterceptKind { kOpenWork, kSelfCheck, kIdle };

// One evaluated turn: the notice that ends or blocks the goal (empty while it goes
// on), whether another continuation turn follows, and the state to write.
struct GoalAdvance {
  std::string notice;
  bool next = false;
  GoalWrite write;
};

class GoalMachine {
 public:
  // An empty path keeps the state in memory only.
  void SetStatePath(std::string_view path);
  std::string StatePath() const;

  GoalSnapshot Snapshot() const;
  std::string GoalText() const;
  // A non-blank goal whose status is "running".
  bool Active() const;
  std::string CurrentAutoResearchTaskID() const;
  // The status, "stopped" before any goal was set.
  std::string StatusForDisplay() const;

  // Starts, restarts or (with a blank text) clears the goal; re-setting the running
  // goal with the same mode and task changes nothing and writes nothing.
  GoalWrite Set(std::string_view text, GoalResearchMode mode, std::string_view task_id,
                const std::vector<evidence::TodoItem>& todos);
  GoalWrite SetStrict(bool strict, const std::vector<evidence::TodoItem>& todos);
  // Ends a running goal with status; in any case drops a pending intercept.
  GoalWrite Stop(std::string_view status, const std::vector<evidence::TodoItem>& todos);
  // The one-shot prompt for the next continuation turn, cleared as it is taken; kind,
  // when given, is told why it was set.
  std::optional<std::string> TakeIntercept(GoalInterceptKind* kind = nullptr);
  // Evaluates one finished turn of a running goal; nothing for any other.
  GoalAdvance Advance(const GoalMarker& marker, bool tool_called,
                      const std::vector<evidence::TodoItem>& todos, std::string_view extra_issue);
  // The current state with todos, for a write that only the list changed.
  GoalWrite Build(const std::vector<evidence::TodoItem>& todos) const;

  // Writes whole replacement files one at a time; failures are logged.
  void WriteState(const GoalWrite& write);
  // Takes up a goal that the state file of session_path says is running, counters and
  // all; anything else leaves the machine as it is.
  void RestoreRunning(std::string_view session_path);
  // The todo list the state file kept for a goal that finished, blocked or stopped.
  std::optional<std::vector<evidence::TodoItem>> TerminalTodos(std::string_view session_path) const;

 private:
  GoalWrite buildLocked(const std::vector<evidence::TodoItem>& todos) const;
  void resetTurnFlagsLocked();
  // The outcome of a completion claim; sets notice or the intercept.
  void claimCompleteLocked(const std::vector<evidence::TodoItem>& todos, std::string_view extra,
                           std::string& notice);
  void reportBlockLocked(std::string_view reason, std::string& notice);

  mutable std::mutex mu_;
  std::string goal_;
  std::string status_;
  GoalResearchMode research_mode_ = GoalResearchMode::kAuto;
  std::string task_id_;
  int64_t turns_ = 0;
  int64_t blocks_ = 0;
  std::string block_;
  std::string intercept_;
  GoalInterceptKind intercept_kind_ = GoalInterceptKind::kOpenWork;
  int64_t intercepts_ = 0;
  bool strict_ = false;
  bool self_check_done_ = false;
  int64_t idle_turns_ = 0;
  std::string state_path_;
  std::mutex write_mu_;  // serialises WriteState
};

}  // namespace kestrune::control
