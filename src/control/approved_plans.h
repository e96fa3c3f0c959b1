// An approved plan carried out: the plan's list items become the agent's task list,
// shown as the model's own todo_write, a host-written turn tells the agent to work
// through it, and a run that finished its steps without keeping the list itself sees
// the list marked completed. Beside it, "/plan-exec": the task list handed to a
// conductor turn that routes its steps to the project's modules, as a goal of its own.
//
//   ApprovedPlans plans(std::move(parts));
//   plans.Execute(ctx, plan_text);               // in the approving turn's task
//   plans.StartPlanExec("/plan-exec --strict", "/plan-exec --strict");
//
// It keeps no state and takes no lock; what it is handed locks for itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "evidence/receipt.h"

namespace kestrune::agent {
class Session;
}
namespace kestrune::event {
class Sink;
}

namespace kestrune::control {

class BoundSession;
class GoalCommands;
class GuardedTurns;
class InputComposer;
class SessionComposer;
class VisibleTurnLoop;

// What a plan's execution reads and changes of the session's agent.
class PlanAgent {
 public:
  virtual ~PlanAgent() = default;
  // Whether there is a runner to run a turn with; Run only when there is.
  virtual bool Runs() const = 0;
  virtual Error Run(const Context& ctx, std::string_view composed) = 0;
  // The conversation bound now; null when there is none.
  virtual std::shared_ptr<agent::Session> Session() const = 0;
  virtual std::vector<evidence::TodoItem> Todos() const = 0;
  // Only a non-empty list.
  virtual void SeedTodos(std::vector<evidence::TodoItem> items) = 0;
  virtual void ReplaceTodos(std::vector<evidence::TodoItem> items) = 0;
  // Whether the turn's evidence holds a todo update that succeeded.
  virtual bool HasTodoProgressReceipt() const = 0;
};

class ApprovedPlans {
 public:
  // What the owner is handed; the raw pointers must outlive it.
  struct Parts {
    std::shared_ptr<PlanAgent> agent;
    std::shared_ptr<event::Sink> sink;
    // The project's modules are looked for at or above it; none without one.
    std::string workspace_root;
    // The host's composer, when it composes the turns the host writes; may be null.
    std::shared_ptr<InputComposer> composer;
    // The session's own composition of a host-written turn.
    std::shared_ptr<SessionComposer> composition;
    // The in-flight mark of the approved plan's turn.
    const BoundSession* bound = nullptr;
    // Where "/plan-exec" admits its turn, whose cancel is asked for, and the runner's
    // recovery is noted.
    GuardedTurns* turns = nullptr;
    // The visible turn "/plan-exec" runs, and the trimmer of a cancelled plan turn.
    VisibleTurnLoop* loop = nullptr;
    // The goal "/plan-exec" sets; may be null.
    std::shared_ptr<GoalCommands> goals;
    // Plan mode off, as the approvals switch it.
    std::function<void(bool on)> set_plan_mode;
  };
  explicit ApprovedPlans(Parts parts);
  ApprovedPlans(const ApprovedPlans&) = delete;
  ApprovedPlans& operator=(const ApprovedPlans&) = delete;

  // Runs the approved plan in ctx's turn: its list seeded, then the host's turn that
  // implements it; a turn the user cancelled is trimmed from the transcript.
  Error Execute(const Context& ctx, const std::string& plan);
  // "/plan-exec" (with "--strict" for a strict goal): a notice when there is no task
  // list, else plan mode off, the goal set and the conductor's visible turn admitted.
  void StartPlanExec(std::string_view trimmed, std::string_view display);

  // The todo document seeded from plan, or empty when it lists nothing.
  std::string SeedTodos(std::string_view plan);
  void CompleteTodos(std::string_view doc);
  // Whether a message at or after index calls "todo_write".
  bool HasTodoUpdateSince(int64_t index) const;
  // A bare run of a host-written text with the language blocks only.
  Error RunComposedSynthetic(const Context& ctx, std::string_view text);

 private:
  size_t messageCount() const;
  void notice(std::string text);

  const Parts parts_;
};

}  // namespace kestrune::control
