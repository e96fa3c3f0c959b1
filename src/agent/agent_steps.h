// The turn engine's own steps and state, behind the Agent of agent/agent.h: the model
// round, the tool batches and their gate chain, the loop guards, the final readiness
// and the canonical todo list, the context budget and the memory compiler's turn.
// For the engine's own files and its tests; everyone else holds an Agent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/collaborators.h"
#include "agent/compaction.h"
#include "agent/compaction_plan.h"
#include "agent/model_round.h"
#include "agent/options/agent.h"
#include "agent/prefix_shape.h"
#include "agent/readiness.h"
#include "agent/stale_results.h"
#include "agent/tool_batch.h"
#include "agent/tool_surface.h"
#include "agent/transcript/session.h"
#include "agent/writer_authority.h"
#include "base/context.h"
#include "base/timeutil.h"
#include "event/sink.h"
#include "evidence/ledger.h"
#include "provider/provider.h"
#include "tool/registry.h"

namespace kestrune::memory {
class Queue;
}

namespace kestrune::agent {

class CompilerTurnEnd;

// The options after New has applied its defaults; fixed for the agent's life.
struct AgentSettings {
  int64_t max_steps = 0;
  std::string max_steps_key;
  std::string max_steps_final_prompt;
  double temperature = 0;
  std::shared_ptr<const provider::Pricing> pricing;
  std::string usage_source;
  int64_t context_window = 0;
  double soft_compact_ratio = 0;
  double tool_result_snip_ratio = 0;
  double compact_ratio = 0;
  double compact_force_ratio = 0;
  int64_t recent_keep = 0;
  std::string archive_dir;
  KeepPolicy keep_policy = 0;
  bool completed_phase_folding = false;
  std::vector<VerifyCheck> project_checks;
  std::vector<std::string> plan_mode_allowed_tools;
  std::vector<std::string> plan_mode_read_only_commands;
  std::string workspace_root;
  int64_t subagent_depth = 0;
  int64_t max_subagent_depth = 0;
};

class TurnEngine final : public Agent {
 public:
  const AgentSettings& settings() const { return settings_; }

  // ---- session and collaborators ----
  SessionPtr Session() const override;
  // Binds another transcript and forgets what belonged to the old one: usage, cache
  // counters, the injection gate, the classifier's cache.
  void SetSession(SessionPtr session) override;
  void SetTools(std::shared_ptr<tool::Registry> tools) override;
  std::shared_ptr<tool::Registry> Tools() const override;
  void SetPlanMode(bool on) override { plan_mode_.store(on); }
  bool PlanMode() const override { return plan_mode_.load(); }
  void SetGate(std::shared_ptr<Gate> gate) override;
  std::shared_ptr<Gate> gate() const override;
  void SetPlanModeReadOnlyTrustGate(std::shared_ptr<PlanModeReadOnlyTrustGate> gate) override;
  std::shared_ptr<PlanModeReadOnlyTrustGate> planModeReadOnlyTrust() const;
  void SetAsker(std::shared_ptr<Asker> asker) override;
  std::shared_ptr<Asker> asker() const;
  void SetMemoryQueue(std::shared_ptr<memory::Queue> queue) override;
  std::shared_ptr<memory::Queue> memoryQueue() const override;
  std::shared_ptr<ToolHooks> hooks() const { return hooks_; }
  std::shared_ptr<jobs::Manager> jobs() const { return jobs_; }
  const event::SinkPtr& sink() const { return sink_; }
  const provider::ProviderPtr& provider() const override { return prov_; }
  const evidence::Ledger& evidence() const override { return evidence_; }
  TaskClassifier* classifier() const { return classifier_.get(); }
  ToolSurface* toolSurface() const { return tool_surface_.get(); }
  void setExecutorHandoffGuard(bool on) override { executor_handoff_guard_ = on; }
  bool executorHandoffGuard() const { return executor_handoff_guard_; }

  // ---- languages ----
  void SetReasoningLanguage(std::string_view language) override;
  void SetResponseLanguage(std::string_view language) override;
  std::string ReasoningLanguage() const override;
  std::string ResponseLanguage() const override;
  // A text the agent adds to the transcript itself, behind the turn's language blocks.
  std::string withTurnPreferences(std::string_view text) const override;

  // ---- memory compiler ----
  void SetMemoryCompiler(std::shared_ptr<MemoryCompilerRuntime> runtime) override;
  std::shared_ptr<MemoryCompilerRuntime> memoryCompilerRuntime() const override;
  void SetMemoryCompilerVerbosity(std::string_view verbosity) override;
  std::string memoryCompilerVerbosity() const;
  void resetMemoryCompilerInjectionGate();
  // The running turn's compiler record; written by the turn's task only.
  void setCompilerTurn(std::shared_ptr<MemoryCompilerTurn> turn) { compiler_turn_ = std::move(turn); }
  const std::shared_ptr<MemoryCompilerTurn>& compilerTurn() const { return compiler_turn_; }
  // The stored verbosity is "compact": contracts may be injected.
  bool memoryCompilerShouldInject() const;
  // The injection gate: at most five contracts since the last reset, 30 seconds apart.
  bool tryMarkMemoryCompilerInjected(const Time& now);
  // "memory_compiler_stats" with the turn's metrics; nothing for a null turn.
  void emitMemoryCompilerStats(const MemoryCompilerTurn* turn);
  // Plans the turn in the memory compiler when its rules allow, hands the started
  // turn to end, and returns the user message's text: input, or input with the
  // contract in place of the user's own words when it is injected
  // (memory_injection.cpp).
  std::string startMemoryCompilerTurn(const Context& ctx, std::string_view input, bool image_request,
                                      CompilerTurnEnd& end);
  // Where the agent reads the current time (the injection gate); set between turns.
  void setClock(const Clock* clock) { clock_ = clock != nullptr ? clock : &SystemClock(); }

  // ---- writer authority ----
  // Each given callback is installed as a hook that cannot fail; a missing one as none.
  void SetEditHooks(std::function<void(const diff::Change&)> before,
                    std::function<void(const EditReceipt&)> after) override;
  void SetEditHooksGuarded(BeforeEditHook before, std::function<void(const EditReceipt&)> after) override;
  void SetEditHooksGuardedResult(BeforeEditHook before, AfterEditHook after) override;
  ReleaseFunc AcquireWriterLifecycle() override;
  std::shared_ptr<mutation::Lease> MutationLease() const override;
  const std::shared_ptr<WriterAuthority>& writerAuthority() const override { return writer_authority_; }

  // ---- state reports ----
  std::pair<std::string, bool> ImageGenerationModel() const override;
  bool LastRunRecoveryAttempted() const override { return last_run_recovery_attempted_.load(); }
  // The turn's latest todo list exists, is not empty and is all completed.
  bool LastRunCompletedTodoPlan() const override;
  std::shared_ptr<const provider::Usage> LastUsage() const override { return last_usage_.load(); }
  std::pair<int64_t, int64_t> SessionCache() const override {
    return {sess_cache_hit_.load(), sess_cache_miss_.load()};
  }
  int64_t ContextWindow() const override { return settings_.context_window; }
  double CompactRatio() const override { return settings_.compact_ratio; }
  // The reported prompt and completion tokens while they describe the transcript as
  // it stands; otherwise an estimate of the transcript and the tool schemas.
  int64_t ContextUsedTokens() const override;
  int64_t ContextEstimatedTokens() const override;
  bool preflightCompactionPending() const { return preflight_compaction_pending_.load(); }

  // ---- steering ----
  // Queues text for the running turn; false (and nothing kept) when no turn runs.
  bool Steer(std::string text) override;
  bool SteerConsumed() const override;
  // The turn start: steering is accepted until flushSteerQueue.
  void beginSteering();
  // The oldest queued text, taken out of the queue.
  std::optional<std::string> consumeSteer();
  size_t steerQueueLen() const;
  // Takes one queued text into the transcript, as the start of a round does; true
  // when there was one.
  bool takeSteer();
  // Ends steering and writes every text still queued to the transcript, in order.
  void flushSteerQueue();
  // At a final answer: ends steering when no text waits, so that a text sent from now
  // on is refused and its sender runs it as a turn of its own instead of it reaching
  // the transcript with no answer. False, with steering still open, when a text waits.
  bool closeSteeringIfIdle();

  // ---- model round ----
  // One round (1-based) over the session's messages and the given schemas.
  RoundResult stream(const Context& ctx, int round, const std::vector<provider::ToolSchema>& schemas);
  PrefixShape capturePrefixShape(const std::vector<provider::ToolSchema>& schemas) const;
  // The session's system messages joined by line feeds.
  std::string systemPrompt() const;
  tool::ToolPtr lookupTool(std::string_view name) const;
  bool toolReadOnly(std::string_view name) const;

  // ---- the turn (turn_loop.cpp) ----
  // Runs one user turn: rounds of model replies and tool batches until an answer
  // passes the final checks, the round cap pauses the turn, or a round fails.
  Error Run(const Context& ctx, std::string_view input) override;

  // ---- tool batches and the per-call gate chain (tool_batch.cpp, gate_chain.cpp) ----
  // One result text per call, in call order; never fails.
  std::vector<std::string> executeBatch(const Context& ctx, const std::vector<provider::ToolCall>& calls);
  ToolOutcome executeOneWithPreview(const Context& ctx, const PreviewFunc& preview, const provider::ToolCall& call);
  // ctx with the preview the approver shows before it asks about the call.
  Context withApprovalPreview(const Context& ctx, const tool::Tool& t, const provider::ToolCall& call);
  ToolOutcome executeGuarded(const Context& ctx, const PreviewFunc& preview, const provider::ToolCall& call);
  event::Tool toolDispatch(const provider::ToolCall& call) const;

  // ---- loop guards (loop_guards.cpp) ----
  // The refusal text of a write-like call that already succeeded twice this turn.
  std::optional<std::string> repeatedSuccessBlock(const tool::Tool& t, const provider::ToolCall& call);
  void recordRepeatSuccess(const tool::Tool& t, const provider::ToolCall& call);
  void clearRepeatSuccess();
  // The refusal text of an anchor edit of a file written this turn and not re-read.
  std::optional<std::string> staleAnchorEditBlock(const provider::ToolCall& call) const;
  // Counts batches that failed the same way in a row and, from the third, appends a
  // change-of-approach instruction to the first result.
  void applyStormBreaker(const std::vector<provider::ToolCall>& calls, const std::vector<ToolOutcome>& outcomes,
                         std::vector<std::string>& results);

  // ---- final readiness and the canonical todo list (readiness.cpp) ----
  FinalReadiness finalReadinessCheck() const;
  std::string GoalReadinessFailure() const override;
  void setTodoState(std::vector<evidence::TodoItem> todos);
  void SeedTodoState(std::vector<evidence::TodoItem> todos) override;      // only a non-empty list
  void ReplaceTodoState(std::vector<evidence::TodoItem> todos) override;   // and records it in the ledger
  std::vector<evidence::TodoItem> CanonicalTodoState() const override;
  evidence::Ledger::MatchesResult incompleteCanonicalTodos() const;
  // Completes the item the signed-off step names and shows the advanced list.
  void advanceCanonicalTodo(std::string_view step);
  void RebuildTodoState() override;
  void rebuildTodoState(const std::vector<provider::Message>& messages);

  // ---- context budget (compaction*.cpp, stale_results.cpp, phase_fold.cpp) ----
  // These run on the turn's task, or while no turn runs.
  // After a round: the soft notice, snipping, eliding and compaction by the prompt
  // size usage reports (absent usage: nothing).
  void maybeCompact(const Context& ctx, const provider::Usage* usage);
  // Before a round, once per bound session: the same by an estimate of the prompt.
  void maybePreflightCompact(const Context& ctx);
  // Folds the middle of the transcript into a summary; nothing to fold is no error.
  // Fails only when the archive cannot be written, and then changes nothing.
  Error compact(const Context& ctx, std::string_view trigger, std::string_view focus, bool force);
  Error CompactNow(const Context& ctx, std::string_view focus) override;
  // Replace the messages from index on, or before index, by one summary; a failed
  // summary is returned and changes nothing.
  Error SummarizeFrom(const Context& ctx, int64_t index) override;
  Error SummarizeUpTo(const Context& ctx, int64_t index) override;
  // Observed prompt tokens per transcript byte (0.25 until a round says otherwise).
  double tokPerChar() const;
  CompactionBudget compactionBudget() const;
  Result<std::string> summarize(const Context& ctx, const Messages& messages, std::string_view focus);
  Result<std::string> summarizeWithRetry(const Context& ctx, const Messages& messages, std::string_view focus);
  void setSummaryTimeout(std::chrono::nanoseconds timeout) { compaction_.summary_timeout = timeout; }
  // Stale tool-result passes; an archive failure ("archive: ...") changes nothing.
  Result<PruneStats> SnipStaleToolResults() override;
  Result<PruneStats> PruneStaleToolResults() override;
  Result<PruneStats> maintainStaleToolResults(MaintainMode mode);
  tool::SnipHint snipStrategyFor(std::string_view name) const;
  // Folds completed plan phases when the option is on; true when the transcript changed.
  bool maybeFoldCompletedPhase(const provider::Usage* usage);
  // usage with the prompt re-estimated for the folded transcript and next_round's tools.
  std::optional<provider::Usage> usageAfterPhaseFold(const provider::Usage* usage, int next_round) const;

 private:
  friend std::shared_ptr<TurnEngine> NewTurnEngine(provider::ProviderPtr, std::shared_ptr<tool::Registry>,
                                                   SessionPtr, event::SinkPtr, AgentOptions);
  TurnEngine() = default;

  void appendSteerMessage(const std::string& text);
  void recordUsage(const provider::Usage& usage);

  // Gate chain and batch steps.
  std::optional<ToolOutcome> admitCall(const Context& ctx, const tool::Tool& t,
                                       const provider::ToolCall& call, bool* trusted_read_only,
                                       std::string* judged_args);
  // The admitted call from its writer slot to its result.
  ToolOutcome admittedCall(const Context& ctx, const PreviewFunc& preview, const tool::Tool& t,
                           const provider::ToolCall& call, bool previewer);
  ToolOutcome runAdmittedCall(const Context& ctx, const tool::Tool& t, const provider::ToolCall& call,
                              const diff::Change* previewed, const AfterEditHook& after);
  Context toolCallContext(const Context& ctx, const provider::ToolCall& call);
  void reportBatch(const std::vector<provider::ToolCall>& calls, const std::vector<ToolOutcome>& outcomes,
                   const std::vector<int64_t>& durations, const std::vector<char>& started);
  void recordTodoState(const std::vector<evidence::TodoItem>& todos) const;
  void emitTodoState(const std::vector<evidence::TodoItem>& todos, int64_t position);
  // Turn loop steps.
  struct TurnState;
  Error runRounds(const Context& ctx, TurnState& turn);
  bool finalAnswerStep(const Context& ctx, TurnState& turn, const RoundResult& round, Error* result);
  bool failedRoundStep(const Context& ctx, TurnState& turn, const RoundResult& round, Error* result);
  void addUserText(std::string_view text);
  void addAssistant(const TurnState& turn, const RoundResult& round, bool with_calls);
  void emitNotice(event::Level level, std::string text);
  void recordAudit(std::string_view result, bool recovered, const FinalReadiness& r);
  // Context budget steps.
  int64_t estimatedPromptTokens(const Messages& messages) const;
  void emitCompaction(event::Kind kind, event::Compaction record);

  AgentSettings settings_;
  provider::ProviderPtr prov_;
  event::SinkPtr sink_;

  mutable std::mutex sess_mu_;
  SessionPtr session_;

  // Collaborators the owner may exchange between turns.
  mutable std::mutex collab_mu_;
  std::shared_ptr<tool::Registry> tools_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<PlanModeReadOnlyTrustGate> plan_mode_read_only_trust_;
  std::shared_ptr<Asker> asker_;
  std::shared_ptr<memory::Queue> mem_queue_;

  std::shared_ptr<ToolHooks> hooks_;
  std::shared_ptr<jobs::Manager> jobs_;
  std::shared_ptr<WriterAuthority> writer_authority_;
  std::unique_ptr<ToolSurface> tool_surface_;
  std::shared_ptr<TaskClassifier> classifier_;
  evidence::Ledger evidence_;
  bool executor_handoff_guard_ = false;

  mutable std::mutex lang_mu_;
  std::string response_language_;
  std::string reasoning_language_;

  std::atomic<std::shared_ptr<const provider::Usage>> last_usage_;
  std::atomic<int64_t> last_usage_rewrite_version_{0};
  std::atomic<bool> preflight_compaction_pending_{false};
  std::atomic<int64_t> sess_cache_hit_{0};
  std::atomic<int64_t> sess_cache_miss_{0};
  std::atomic<bool> successful_tool_this_run_{false};
  std::atomic<bool> last_run_recovery_attempted_{false};
  std::atomic<bool> plan_mode_{false};
  PrefixShape last_prefix_shape_;
  bool have_last_prefix_shape_ = false;
  // The context budget's state, kept by the turn's task.
  struct CompactionState {
    bool soft_noticed = false;  // never cleared for the agent's life
    bool stuck = false;         // automatic compaction paused
    int64_t consecutive = 0;    // automatic compactions since a prompt below the snip threshold
    std::chrono::nanoseconds summary_timeout = kSummaryTimeout;
  } compaction_;

  mutable std::mutex steer_mu_;
  std::deque<std::string> steer_queue_;
  bool steer_consumed_ = false;
  bool steer_run_active_ = false;

  mutable std::shared_mutex memory_compiler_mu_;
  std::shared_ptr<MemoryCompilerRuntime> memory_compiler_;
  std::string memory_compiler_verbosity_;
  std::shared_ptr<MemoryCompilerTurn> compiler_turn_;
  // Loop guards: the repeat-success counts of the running turn, and the failure
  // storm, which lasts across turns until a batch does not fail completely.
  mutable std::mutex guards_mu_;
  std::map<std::string, int64_t, std::less<>> repeat_success_counts_;
  // The number of receipts the ledger held when the turn last gave the model a
  // message of its own or a steering text: a write before it was made earlier in this
  // same turn, although the model met a user message since.
  std::atomic<int64_t> receipts_at_turn_message_{0};
  void markTurnMessage();
  std::string storm_sig_;
  int64_t storm_count_ = 0;

  mutable std::mutex todo_mu_;
  std::vector<evidence::TodoItem> todo_state_;
  std::atomic<int64_t> host_advance_seq_{0};

  std::mutex compiler_injection_mu_;
  Time last_compiler_injected_at_;
  int64_t compiler_injection_count_ = 0;
  const Clock* clock_ = &SystemClock();
};

using TurnEnginePtr = std::shared_ptr<TurnEngine>;

// New's engine, for the engine's tests, which call its steps.
TurnEnginePtr NewTurnEngine(provider::ProviderPtr prov, std::shared_ptr<tool::Registry> tools, SessionPtr session,
                            event::SinkPtr sink, AgentOptions opts);

}  // namespace kestrune::agent
