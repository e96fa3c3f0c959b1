// Goal mode of one controller: the goal machine and the research task behind it,
// wired to the controller's turns. After each turn of a running goal it reads the
// status marker of the agent's reply and either ends the goal or runs another turn
// with a host-written continuation prompt, all inside the same admitted turn.
//
// The controller builds one and owns it; it stands in for every goal collaborator the
// host leaves out (the binding, the continuation, the per-turn research and the goal
// commands of the front door). It calls the controller holding none of its own locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/auto_research.h"
#include "control/collaborators.h"
#include "control/front_door.h"
#include "control/goal_machine.h"

namespace kestrune::control {

class Controller;

class GoalMode : public GoalBinding,
                 public GoalContinuation,
                 public TurnResearch,
                 public GoalCommands,
                 public GoalView {
 public:
  explicit GoalMode(Controller& controller);

  // ---- binding ----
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

 private:
  std::vector<evidence::TodoItem> todos() const;
  void persist(const GoalWrite& write);
  bool advanceAfterTurn();
  // Marks every open todo completed, shown to the front end as a todo update.
  void completeRemainingTodos();
  void notice(std::string text, bool failed = false);
  bool isResearchGoal(std::string_view goal) const;

  Controller& controller_;
  GoalMachine machine_;
  AutoResearchTasks research_;
};

}  // namespace kestrune::control
