// The session's agent, held once: the runner that runs a turn and the executor whose
// conversation, gate, todo list, figures and context passes the session reads. The
// controller holds this one object, made in New, and hands each owner the face it
// needs: the composer its transcript, the checkpoints the session and the edit hooks,
// the rewinds and the compaction the conversation they rewrite, the approvals the gate
// and plan mode, the turn's run the runner and the transcript around a run, goal mode
// the todo list and the history, the management words the memory compiler, the turns
// group the history, a tool call's result in it and whether steering was taken.
//
//   SessionAgent::Parts parts;
//   parts.runner = opts.Runner;  parts.executor = opts.Executor;   // either may be null
//   parts.save_rewritten = [...] { return ...; };                  // the snapshot pipeline's
//   auto agent = std::make_shared<SessionAgent>(std::move(parts));
//   if (agent->Converses()) checkpoints = agent;                   // owners take it as their face
//
// Without an executor every read answers empty (no session, no todos, zero figures,
// steering refused and consumed) and every change does nothing; without a runner no turn
// runs. The runner is often the executor itself: then a setting reaches it once.
// It keeps no state of its own and takes no lock: what it reaches locks for itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/stale_results.h"
#include "agent/writer_authority.h"
#include "base/context.h"
#include "base/error.h"
#include "control/approved_plans.h"
#include "control/compose_session.h"
#include "control/goal_mode.h"
#include "control/guarded_turns.h"
#include "control/interrupted_turns.h"
#include "control/management_commands.h"
#include "control/session_approvals.h"
#include "control/session_checkpoints.h"
#include "control/session_compaction.h"
#include "control/session_rewinds.h"
#include "control/session_turns.h"
#include "control/turn_run.h"
#include "control/visible_turn_loop.h"

namespace kestrune::agent {
class Asker;
class Executor;
class MemoryCompilerRuntime;
class Runner;
}  // namespace kestrune::agent
namespace kestrune::memory {
class Queue;
}
namespace kestrune::provider {
struct Usage;
}
namespace kestrune::tool {
class Registry;
}

namespace kestrune::control {

struct SummarizeBinding;

class SessionAgent final : public ComposerAgent,
                           public CheckpointAgent,
                           public RewindConversation,
                           public CompactedConversation,
                           public ApprovalAgent,
                           public GoalAgent,
                           public GuardedTurnAgent,
                           public VisibleTurnAgent,
                           public PlanAgent,
                           public TurnRunAgent,
                           public TrimmedConversation,
                           public MemoryCompilerAgent,
                           public TurnsConversation {
 public:
  struct Parts {
    std::shared_ptr<agent::Runner> runner;
    std::shared_ptr<agent::Executor> executor;
    // The saves of a rewritten and of a summarised conversation, through the
    // session's snapshot pipeline; each answers its own refusal once that is gone.
    std::function<Error()> save_rewritten;
    std::function<Error(const SummarizeBinding&)> save_summarized;
  };
  explicit SessionAgent(Parts parts);
  SessionAgent(const SessionAgent&) = delete;
  SessionAgent& operator=(const SessionAgent&) = delete;

  // Whether there is an executor: a conversation to read, rewind and compact.
  bool Converses() const override;
  // Whether there is a runner to run a turn with.
  bool Runs() const override;

  // ---- wiring, once in New ----
  // The executor's tools; null without one.
  std::shared_ptr<tool::Registry> Tools() const;
  // The executor's writer lifecycle; without an executor none is needed.
  agent::ReleaseFunc AcquireWriterLifecycle();
  void SetMemoryQueue(std::shared_ptr<memory::Queue> queue);
  void SetAsker(std::shared_ptr<agent::Asker> asker);

  // ---- a turn ----
  // The runner runs composed; call only when Runs().
  Error Run(const Context& ctx, std::string_view composed) override;
  // Queues text for the running turn; false when no turn runs or there is no executor.
  bool Steer(std::string text) override;
  bool SteerConsumed() const override;
  // The runner's word when there is a runner, else the executor's.
  bool LastRunRecoveryAttempted() const override;
  bool LastRunCompletedTodoPlan() const override;
  // Whether the turn's evidence holds a todo update that succeeded.
  bool HasTodoProgressReceipt() const override;
  // The runner's model name, trimmed, and whether it makes images rather than text
  // (never for a model without a name).
  std::pair<std::string, bool> ImageGenerationModel() const override;
  // The request of the newest user message that carries one.
  std::optional<provider::ImageGenerationRequest> LatestImageGenerationRequest() const;
  std::optional<provider::ImageGenerationRequest> TurnImageGeneration() const override;
  void ResetPlannerSession();

  // ---- settings: the runner, and the executor too when it is another object ----
  void SetResponseLanguage(std::string_view language);
  void SetReasoningLanguage(std::string_view language);
  void SetMemoryCompiler(std::shared_ptr<agent::MemoryCompilerRuntime> runtime) override;
  bool MemoryCompilerOn() const override;
  void SetMemoryCompilerVerbosity(std::string_view verbosity) override;

  // ---- the conversation ----
  std::shared_ptr<agent::Session> Session() const override;
  void SetSession(std::shared_ptr<agent::Session> session);
  std::vector<provider::Message> History() const override;
  std::vector<provider::Message> Transcript() const override { return History(); }
  // The arguments and output of a tool call still in the transcript.
  std::optional<ToolResultData> ToolResult(std::string_view call_id) const override;
  // The content of the newest assistant message that has any.
  std::string LastAssistantText() const override;
  std::shared_ptr<agent::Session> Conversation() override { return Session(); }
  // The todo list rebuilt from the transcript after it was rewritten.
  void RebuildTodoState() override;
  Result<agent::PruneStats> PruneStaleToolResults();

  // ---- the todo list and readiness (goal mode and the plan's todos) ----
  std::vector<evidence::TodoItem> Todos() const override;
  // Only a non-empty list.
  void SeedTodos(std::vector<evidence::TodoItem> items) override;
  void ReplaceTodos(std::vector<evidence::TodoItem> items) override;
  std::string ReadinessFailure() const override;

  // ---- figures; zero or empty without an executor ----
  // Tokens in the context (the estimate) and the window.
  std::pair<int64_t, int64_t> ContextFigures() const;
  std::shared_ptr<const provider::Usage> LastUsage() const override;
  std::pair<int64_t, int64_t> SessionCache() const;
  double CompactRatio() const override;

  // ---- the owners' faces; the summaries only when Converses() ----
  void SetEditHooks(agent::BeforeEditHook before, agent::AfterEditHook after) override;
  Error SaveRewritten() override;
  Error SummarizeFrom(const Context& ctx, int64_t index) override;
  Error SummarizeUpTo(const Context& ctx, int64_t index) override;
  Error CompactNow(const Context& ctx, std::string_view instructions) override;
  Error SaveSummarized(const SummarizeBinding& binding) override;
  std::shared_ptr<agent::Gate> Gate() override;
  void SetGate(std::shared_ptr<agent::Gate> gate) override;
  void SetReadOnlyTrustGate(std::shared_ptr<agent::PlanModeReadOnlyTrustGate> gate) override;
  void SetPlanMode(bool on, bool runner) override;

 private:
  const Parts parts_;
};

}  // namespace kestrune::control
