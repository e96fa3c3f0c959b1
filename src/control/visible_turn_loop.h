// The loop of a visible turn: the turn itself, goal mode's continuation after it and
// the completion gate, whose hook judges whether the visible task is complete and may
// send the agent back to work, at most three times, the goal continuing after each.
// Every problem of the gate ends in a notice and the latest answer stands. It is the
// session's own TurnOrchestrator; a host's orchestrator, when given, runs the visible
// turns and the goal loop in its place.
// It keeps the collaborators of the orchestrated turn (the goal, the research per
// turn, the plan approvals, the auto-plan check, the trimmer), which a host may set
// after the session is made, and shares with the approvals the note of why the gate
// is bypassed.
//
//   VisibleTurnLoop loop(std::move(parts));
//   loop.RunGoalLoop(ctx, "fix the build", "fix the build");   // a chat's turn
//   loop.RunVisible(ctx, prompt, raw, display, original);       // a submitted turn
//
// Its lock guards only the collaborators and is a leaf: the turn, the goal, the hooks
// and the sink are called holding nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/collaborators.h"

namespace kestrune::event {
class Sink;
}
namespace kestrune::jobs {
class Manager;
}
namespace kestrune::provider {
struct Message;
struct Usage;
}  // namespace kestrune::provider

namespace kestrune::control {

class BoundSession;
class CheckpointManager;
class GateBypassNote;
class TurnAdmission;

// What the loop reads of the session's agent after a turn.
class VisibleTurnAgent {
 public:
  virtual ~VisibleTurnAgent() = default;
  // The usage of the last model call; a refusal there keeps the gate shut.
  virtual std::shared_ptr<const provider::Usage> LastUsage() const = 0;
  // The content of the newest assistant message that has any.
  virtual std::string LastAssistantText() const = 0;
  // Whether the runner makes images: image sessions have no goal and no gate.
  virtual std::pair<std::string, bool> ImageGenerationModel() const = 0;
};

class VisibleTurnLoop final : public TurnOrchestrator {
 public:
  // One orchestrated run; a synthetic one is a text the host wrote.
  using RunTurnFunc = std::function<Error(const Context& ctx, const std::string& prompt, const std::string& raw,
                                          const std::string& display, const std::string& original,
                                          bool synthetic)>;
  // What the owner is handed; the admission, the bound session and the checkpoint
  // manager must outlive it.
  struct Parts {
    std::shared_ptr<VisibleTurnAgent> agent;
    std::shared_ptr<event::Sink> sink;
    // The completion gate is theirs when they have one; may be null.
    std::shared_ptr<SessionHooks> hooks;
    // A host's replacement of the orchestrated turn; may be null.
    std::shared_ptr<TurnOrchestrator> orchestrator;
    // Told to stop the active goal when a turn's context ends; may be null.
    std::shared_ptr<GoalBinding> goals;
    // Why the gate is bypassed this turn, shared with the approvals.
    std::shared_ptr<GateBypassNote> bypass;
    // Set once the session begins to close.
    std::shared_ptr<const std::atomic<bool>> closing;
    const TurnAdmission* admission = nullptr;
    const BoundSession* bound = nullptr;
    const CheckpointManager* checkpoints = nullptr;
    // The running background jobs shown to the gate; may be null.
    std::shared_ptr<jobs::Manager> jobs;
    std::string workspace_root;
    // Whether the approvals wait for an answer to a question.
    std::function<bool()> question_pending;
    // The session's run of one turn, and the number of the last turn it counted.
    RunTurnFunc run_turn;
    std::function<int64_t()> turn_number;
    // The collaborators the orchestrated turn starts with.
    Orchestration orchestration;
  };
  explicit VisibleTurnLoop(Parts parts);
  VisibleTurnLoop(const VisibleTurnLoop&) = delete;
  VisibleTurnLoop& operator=(const VisibleTurnLoop&) = delete;

  // The turn of a chat or of Send: the host's goal loop, else a visible turn.
  Error RunGoalLoop(const Context& ctx, std::string_view text, std::string_view raw) override;
  // A visible turn as the front door made it: the host's orchestrator, else
  // Orchestrate with the turn's own text as its raw text when it names none. The
  // references resolved into the turn are already in what it sends.
  Error RunVisibleTurn(const Context& ctx, const VisibleTurn& turn) override;
  // A visible turn as it was submitted: the host's orchestrator, else Orchestrate.
  Error RunVisible(const Context& ctx, std::string prompt, std::string raw, std::string display,
                   std::string original);
  // The orchestrated turn, the goal's continuation and the completion gate.
  Error Orchestrate(const Context& ctx, const std::string& prompt, const std::string& raw,
                    const std::string& display, const std::string& original);

  // The collaborators of the orchestrated turn; a goal or research left out is the
  // one the loop started with.
  void SetOrchestration(Orchestration parts);
  Orchestration Collaborators() const;

  // The first non-blank reason since the last visible turn wins.
  void MarkBypass(std::string_view reason);
  std::string Bypass() const;
  bool GateEligible(const Context& ctx) const;
  CompletionGatePayload GatePayload(int64_t visible_turn) const;

 private:
  Error continueGoal(const Context& ctx);
  Error runGate(const Context& ctx, int64_t visible_turn);
  bool pendingApproval() const;
  void notice(std::string text);

  const Parts parts_;
  const std::shared_ptr<GoalContinuation> default_goal_;
  const std::shared_ptr<TurnResearch> default_research_;
  mutable std::mutex mu_;  // guards orchestration_ only
  Orchestration orchestration_;
};

}  // namespace kestrune::control
