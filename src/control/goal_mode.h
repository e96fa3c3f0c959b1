// Goal mode of one controller: the goal machine and the research task behind it,
// wired to the controller's turns. After each turn of a running goal it reads the
// status marker of the agent's reply and either ends the goal or runs another turn
// with a host-written continuation prompt, all inside the same admitted turn.
//
// The controller builds one and owns it; it stands in for every goal collaborator the
// host leaves out (the binding, the continuation, the per-turn research and the goal
// commands of the front door). It is handed what it uses when it is made: the
// session's agent, the event sink, the research store, the composer that judges
// research goals, and the two things only the session does (running a continuation
// turn, switching plan mode); it calls them holding none of its own locks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/auto_research.h"
#include "control/collaborators.h"
#include "control/front_door.h"
#include "control/goal_machine.h"
#include "control/session_api.h"

namespace kestrune {
class Clock;
}
namespace kestrune::autoresearch {
class Store;
}
namespace kestrune::event {
class Sink;
}
namespace kestrune::provider {
struct Message;
}

namespace kestrune::control {

class InputComposer;

// What goal mode reads and changes of the session's agent: its todo list, what it
// says is not ready yet, and its transcript.
class GoalAgent {
 public:
  virtual ~GoalAgent() = default;
  virtual std::vector<evidence::TodoItem> Todos() const = 0;
  virtual void ReplaceTodos(std::vector<evidence::TodoItem> items) = 0;
  virtual std::string ReadinessFailure() const = 0;
  virtual std::vector<provider::Message> History() const = 0;
};

struct GoalModeParts {
  // Notices, and the todo update of a completed goal.
  std::shared_ptr<event::Sink> sink;
  // Null without an agent: then no state file is written and no todo list kept.
  std::shared_ptr<GoalAgent> agent;
  // The workspace's research tasks; null without a workspace.
  std::shared_ptr<autoresearch::Store> research;
  // Its goal judge, when it has one, tells research goals from others.
  std::shared_ptr<InputComposer> composer;
  // Runs one continuation turn with the host-written prompt.
  std::function<Error(const Context& ctx, const std::string& prompt)> run_turn;
  // Plan mode, as the front door's goal commands switch it.
  std::function<void(bool on)> set_plan_mode;
};

class GoalMode : public GoalBinding,
                 public GoalContinuation,
                 public TurnResearch,
                 public GoalCommands,
                 public GoalView,
                 public SessionGoalsAPI {
 public:
  explicit GoalMode(GoalModeParts parts);

  // ---- binding ----
  // The session file now bound; a goal is restored from beside it.
  void SetSessionPath(std::string_view path);
  // The clock of research records; null: the system clock.
  void SetClock(const Clock* clock);
  // The research tasks' store, null without a workspace.
  autoresearch::Store* researchStore() const { return parts_.research.get(); }
  void SetStatePath(std::string_view path) override;
  void StopActive() override { StopGoal(kGoalStopped); }
  // Takes up a running goal from the bound session's state file, and the todo list of
  // a finished one.
  void RestoreFromState() override;
  // With an executor: puts back the todo list a finished goal's state file kept.
  void RestoreTerminalGoalTodos(std::string_view session_path);
  // After a branch switch: the switched-to session's finished goal's todo list.
  void RestoreTerminalGoalTodos() override;

  // ---- continuation ----
  // Evaluates the turn that just ended and runs continuation turns while the goal
  // stays open; a cancelled context stops the goal, another failure leaves it running.
  Error Continue(const Context& ctx) override;

  // ---- research per turn ----
  ResearchTurn Begin() override;
  void Failed(const ResearchTurn& turn, std::string_view error) override;
  void Done(const ResearchTurn& turn, std::string_view last_assistant_text) override;

  // ---- commands ----
  void SetPlanMode(bool on) override;
  void SetGoalWithResearchMode(std::string_view goal, GoalResearchMode mode) override;
  void SetGoalStrict(bool strict) override;
  std::string CurrentGoal() const override { return machine_.GoalText(); }
  std::string StatusForDisplay() const { return machine_.StatusForDisplay(); }
  void StopGoal(std::string_view status);

  // ---- read-only views ----
  // The goal, its status and counters, and its research task and mode.
  GoalSnapshot Snapshot() const override { return machine_.Snapshot(); }
  bool Active() const { return machine_.Active(); }
  std::string CurrentAutoResearchTaskID() const { return machine_.CurrentAutoResearchTaskID(); }
  const AutoResearchTasks& research() const { return research_; }
  // Why the current research task may not complete yet; empty when it may.
  std::string AutoResearchReadinessFailure() const;

  // ---- the session's goals group, as its host asks for it ----
  void SetGoal(std::string_view text) override { SetGoalWithResearchMode(text, GoalResearchMode::kAuto); }
  void ClearGoal() override { SetGoalWithResearchMode("", GoalResearchMode::kAuto); }
  std::string Goal() const override { return CurrentGoal(); }
  // "stopped" before any goal was set.
  std::string GoalStatus() const override { return StatusForDisplay(); }
  void GoalStrict(bool strict) override { SetGoalStrict(strict); }
  // The current research task's summary; nullopt without a store or a running task.
  std::optional<autoresearch::Summary> AutoResearchSummary() const override;
  std::optional<std::vector<autoresearch::Summary>> AutoResearchList() const override;
  // Newest first, at most count when count is positive.
  std::optional<std::vector<autoresearch::Finding>> AutoResearchFindings(int count) const override;
  Error RecordAutoResearchEvidence(std::string_view criterion_id,
                                   const AutoResearchEvidenceInput& input) override;

 private:
  std::vector<evidence::TodoItem> todos() const;
  void persist(const GoalWrite& write);
  bool advanceAfterTurn();
  // Marks every open todo completed, shown to the front end as a todo update.
  void completeRemainingTodos();
  void notice(std::string text, bool failed = false);
  bool isResearchGoal(std::string_view goal) const;

  std::string sessionPath() const;
  std::vector<provider::Message> history() const;
  std::string lastAssistantText() const;

  const GoalModeParts parts_;
  std::atomic<const Clock*> clock_;
  mutable std::mutex path_mu_;  // guards session_path_ only
  std::string session_path_;
  GoalMachine machine_;
  AutoResearchTasks research_;
};

}  // namespace kestrune::control
