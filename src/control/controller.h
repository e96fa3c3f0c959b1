// The session controller: the one object through which the desktop, the chat gateway
// and the scheduler drive an agent session. It admits one turn at a time, parks
// queued turns in order, ends every admitted turn with exactly one turn-done event,
// keeps the bound session file and the stores that follow it, and closes once.
// Parts with state of their own are owners it holds and delegates to, each with its
// own lock: the turns group's face over the owners below (session_turns.h), the
// turn admission and the run of the turns it admits (guarded_turns.h),
// the run of one turn with everything around it (turn_run.h),
// the submission paths of model turns and shell commands (turn_submission.h), the
// loop of a visible turn with the goal's continuation and the completion gate
// (visible_turn_loop.h), an approved plan's execution and "/plan-exec"
// (approved_plans.h), the @-reference sources (ref_sources.h), goal mode and its
// research tasks (goal_mode.h), the MCP and skills management with the MCP servers,
// the slash catalog, the management words and the memory compiler's switch
// (management_commands.h), the auto-planner (auto_planner.h), the host's callbacks
// (host_callbacks.h), selective reject with the desktop's hunk operations
// (selective_reject.h), the session's memory (memory_manager.h), the approvals with
// the approval and plan modes (session_approvals.h), the snapshots with their
// autosave and transaction lock (session_snapshots.h), the composer with the
// languages and the goal a prompt is composed with (compose_session.h), the bound
// session's path, lease, writer lifecycle and rewind admission (bound_session.h), the
// rewinds with their plans and undos (session_rewinds.h), the checkpoints with the
// writer edit hooks (session_checkpoints.h), the summaries and "/compact"
// (session_compaction.h), the forks, branches and switches (session_branches.h), the
// state group's face with where the balance is read (session_state.h) and the close
// with its cleanup and reject service (session_close.h). The runner and the executor
// are held once, as the session's agent (session_agent.h), and each owner is handed
// the face of it that it takes.
//
//   ControllerOptions opts;                                  // control/controller_options.h
//   opts.Runner = agent;  opts.Executor = agent;  opts.Sink = sink;  opts.Jobs = jobs;
//   auto ctl = control::New(std::move(opts));               // an error for leases that differ
//   (*ctl)->admitGuardedTurn(body, /*may_wait=*/true, "sub-1");  // kQueued while one runs
//   (*ctl)->Close();
//
// Locks, always in this order: the executor's writer lifecycle, the mutation lease,
// the rewind lifecycle (all three taken through bound_session.h), the snapshots'
// transaction lock. The controller takes no lock of its own: what it still keeps
// beside its owners is fixed after New, or read and set whole (the teardown grace).
// The owners' own locks are leaves: taken under any of these, never around one.
//
// The controller joins its turn tasks when it goes, so its last reference must not be
// dropped from inside a turn body or a sink called by one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "control/front_door_options.h"
#include "control/provenance_rejector.h"
#include "control/session_abilities.h"
#include "control/session_api.h"
#include "control/session_groups.h"
#include "control/session_recovery_handlers.h"
#include "control/guarded_turns.h"

namespace kestrune {
class Clock;
class Context;
class TaskGroup;
}  // namespace kestrune
namespace kestrune::agent {
class ForwardingGate;
class Session;
}  // namespace kestrune::agent
namespace kestrune::checkpoint {
struct JournalView;
struct Meta;
struct RestorePlan;
}  // namespace kestrune::checkpoint
namespace kestrune::jobs {
class Manager;
struct View;
struct JobResult;
}
namespace kestrune::autoresearch {
class Store;
}
namespace kestrune::autoresearch {
struct Finding;
struct Summary;
}  // namespace kestrune::autoresearch
namespace kestrune::mutation {
class Lease;
}
namespace kestrune::tool::builtin {
class PathResolver;
}
namespace kestrune::plugin {
class Host;
}
namespace kestrune::agent {
struct BranchInfo;
}
namespace kestrune::permission {
struct Policy;
}
namespace kestrune::billing {
struct Balance;
}
namespace kestrune::capability {
struct Skill;
}
namespace kestrune::command {
struct Command;
}
namespace kestrune::memory {
struct Memory;
struct Set;
}
namespace kestrune::skill {
struct Skill;
}
namespace kestrune::tool {
struct ContractEntry;
class Registry;
}

namespace kestrune::config {
struct PluginEntry;
}
namespace kestrune::config {
struct Config;
}
namespace kestrune::event {
struct Event;
enum class Level : int;
class Sink;
}  // namespace kestrune::event
namespace kestrune::evidence {
struct TodoItem;
}
namespace kestrune::provider {
struct ImageGenerationRequest;
struct Message;
struct Usage;
}  // namespace kestrune::provider

namespace kestrune::control {

class GateBypassNote;
class AutoPlanCheck;
class AutoPlanner;
struct BalanceSource;
class BoundSession;
struct ControllerOptions;
struct ExternalFolderRefEntry;
class GoalBinding;
class GuardianSession;
class HookContexts;
class HostCallbacks;
class InputComposer;
struct MCPConnectResult;
struct MCPImportResult;
struct MCPReadOnlyTrustResult;
struct MCPRemoveResult;
class MCPResourceReader;
class MemoryManager;
struct Orchestration;
class PlanApprovals;
struct PlanModeReadOnlyCommandTrustResult;
struct Ref;
class RefSources;
class RejectService;
struct RememberResult;
struct RewindResult;
struct SessionDestroyHandle;
class SessionAgent;
class SessionApprovals;
class SessionSnapshots;
class BindingPublication;
class SnapshotPipeline;
class SessionBranches;
class SessionClose;
class SessionState;
class SessionRewinds;
class SessionCheckpoints;
class SessionCompaction;
class SessionComposer;
struct ToolResultData;
class TurnSubmission;
class TurnRun;
class ConversationHistory;
class SessionModes;
class SessionTurns;
class InterruptedTurns;
class SessionLifecycle;
class ApprovedPlans;
class VisibleTurnLoop;
using ForwardingGate = agent::ForwardingGate;
// The host's callbacks that remember an approval, as remembered_permissions.h names
// them, given again so that this header need not include the results they return.
using RememberFunc = std::function<RememberResult(std::string_view rule)>;
using RememberMCPReadOnlyTrustFunc =
    std::function<MCPReadOnlyTrustResult(std::string_view server, std::string_view tool)>;
using RememberPlanModeReadOnlyCommandFunc =
    std::function<PlanModeReadOnlyCommandTrustResult(std::string_view prefix)>;

class Controller;
Result<std::shared_ptr<Controller>> New(ControllerOptions opts);
class CheckpointManager;
struct CheckpointBegin;
class GoalMode;
struct GoalModeParts;
struct AutoResearchEvidenceInput;
struct CheckpointProvenanceSnapshot;

class SelectiveReject;
class MCPServers;
class SlashCatalog;
class MCPManager;
class ManagementCommands;

class Controller : public SessionGroups,
                   public ForegroundQuiescer,
                   public ShutdownSnapshotter,
                   public ResumeSubmitter,
                   public RunCanceller,
                   public ProvenanceReader,
                   public ProvenanceRejector,
                   public SessionHostHandlers,
                   public ExternalFolderRefs {
 public:
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  // Quiesces and waits for every task the controller started.
  ~Controller() override;

  // ---- accessors ----
  std::string guardianPath() const;
  std::string parentSessionID() const;
  std::shared_ptr<mutation::Lease> MutationLease() const;
  std::vector<std::string> staleRewindPlans() const;  // ids, oldest first
  // The abilities SessionAPI names: the controller has each of them.
  ForegroundQuiescer* Quiescer() override { return this; }
  ShutdownSnapshotter* ShutdownSnapshots() override { return this; }
  ResumeSubmitter* ResumeSubmission() override { return this; }
  const ProvenanceReader* ProvenanceSnapshots() const override { return this; }
  ProvenanceRejector* Rejector() override { return this; }
  SessionHostHandlers* HostHandlers() override { return this; }
  const control::ExternalFolderRefs* ExternalFolders() const override { return this; }
  RunCanceller* Canceller() override { return this; }
  control::SessionTeardown* Teardown() override;
  // The groups its owners answer: the turns over the guarded turns, the submission,
  // the local commands, the turn's run, the lifecycle and the agent; the approvals,
  // the MCP and skills management, goal mode, the history and rewind over the
  // checkpoints, rewinds and compaction, the branches, the modes over the approvals,
  // planner, composer, agent and management, and the state over the saves, the
  // composer, the references, memory, the jobs and the agent.
  SessionTurnsAPI& TurnsGroup() override;
  SessionApprovalsAPI& ApprovalsGroup() override;
  SessionExtensionsAPI& ExtensionsGroup() override;
  SessionGoalsAPI& GoalsGroup() override;
  SessionHistoryAPI& HistoryGroup() override;
  SessionBranchesAPI& BranchesGroup() override;
  SessionModesAPI& ModesGroup() override;
  SessionStateAPI& StateGroup() override;
  using SessionGroups::TurnsGroup;
  using SessionGroups::ApprovalsGroup;
  using SessionGroups::ExtensionsGroup;
  using SessionGroups::GoalsGroup;
  using SessionGroups::HistoryGroup;
  using SessionGroups::ModesGroup;
  using SessionGroups::BranchesGroup;
  using SessionGroups::StateGroup;

  // ---- wiring ----
  void SetCheckpointBindingChangedHandler(std::function<void()> handler) override;
  void InheritLifecycleFrom(const Controller* previous);
  // A previewed rewind plan, invalidated at the next binding change.
  void addRewindPlan(const std::string& plan_id);

  // ---- rewind (the owner is session_rewinds.h) ----
  // Runs between an apply's checks and its store step (code and both); for tests.
  void SetApplyRewindBeforeRestore(std::function<void()> hook);
  std::vector<std::string> undoRewindIDs() const;  // oldest first

  // ---- binding (the owner is binding_publication.h) ----
  // Binds path (and, when replace_session is set, the executor's session); fails with
  // the lease's error and changes nothing when the lease cannot be had.
  Error publishSessionBinding(std::shared_ptr<agent::Session> session, std::string_view path,
                              bool replace_session);

  // ---- checkpoints (the owner is session_checkpoints.h) ----
  checkpoint::JournalView CheckpointJournal() const;
  control::CheckpointProvenanceSnapshot CheckpointProvenanceSnapshot() const override;
  CheckpointManager& checkpointManager() const;
  // Opens the checkpoint of a visible turn under the lease and the rewind lock; none
  // without an executor or when the lease cannot be had.
  CheckpointBegin beginCheckpoint(std::string_view prompt);
  // Marks the first user message from msg_index on as edited from before, unless it
  // still reads before.
  void markEditedForNewUser(int64_t msg_index, std::string_view before);

  // ---- admission ----
  int admitGuardedTurn(TurnBody body, bool may_wait, std::string submission_id);
  int admitGuardedTurnImmediate(TurnBody body, std::string submission_id);

  // ---- turns (the group is session_turns.h's) ----
  // Starts the first parked turn when no turn runs, finishes or rewinds; the others
  // follow it one after another. False when none was started.
  bool StartParkedTurns();
  // Into the running turn only: false when no turn runs or the one running has given
  // its final answer, and the caller keeps the text.
  bool SteerRunning(const std::string& text);
  bool CancelRun(uint64_t generation) override;
  Error recordRunnerRecovery(const Context& ctx, Error err);
  // The first non-blank reason since the last visible turn wins.
  void markCompletionGateBypass(std::string_view reason);
  std::string completionGateBypass() const;

  // ---- settings ----
  // Whether the executor runs a memory compiler now; false without an executor.
  bool MemoryCompilerEnabled() const;

  // ---- submission (submit.cpp; the tracked submissions, the reference turns and
  // the shell commands are turn_submission.h's) ----
  // A recovery prompt after an interrupted turn.
  Error SubmitResumeDisplay(std::string_view display, std::string_view input) override;

  // ---- closing (the owner is session_close.h; Close is the turns group's,
  // CloseAfterDestroy the branches', ReleaseResources the state's) ----
  void QuiesceForeground() override;

  // ---- session services and bookkeeping around a run ----
  // The content of the newest assistant message that has any.
  std::string lastAssistantText() const;
  // Shows displayed in place of the first user message from index on.
  void recordDisplayForNewUser(size_t index, std::string_view displayed);
  // The data URLs of the images that the @-references of text name, in their order;
  // empty when the model takes no images. A reference that gives no image is skipped.
  std::vector<std::string> InputImages(std::string_view text) const;
  std::vector<tool::ContractEntry> ToolContractEntries() const;
  // The skills and tools fitting raw (else composed), as a block in front of composed.
  std::string withCapabilityRoute(std::string_view composed, std::string_view raw) const;
  // The model name, and whether the runner makes images rather than text.
  std::pair<std::string, bool> imageGenerationModel() const;
  // The request of the newest user message that carries one.
  std::optional<provider::ImageGenerationRequest> latestImageGenerationRequest() const;
  std::vector<std::string> drainPendingMemory();
  void enqueueHookContexts(const std::vector<std::string>& texts);
  // Takes the hook contexts no prompt has shown yet.
  std::vector<std::string> drainHookContexts();
  void SetSessionRecoveryHandlers(SessionRecoveryMetaFunc meta, SessionRecoveredFunc recovered) override;
  void SetSessionRecoveryBeginHandler(SessionRecoveryBeginFunc begin) override;
  const permission::Policy& policy() const;
  // The workspace's research tasks; null without a workspace root.
  autoresearch::Store* autoResearch() const;

  // ---- @-references and outside folders (refs.cpp, refs_external.cpp) ----
  // The referenced context of text; the scoped form reads no path outside the
  // workspace and the registered folders, even without a workspace root.
  ResolvedRefs ResolveScopedRefs(const Context& ctx, std::string_view text) const;
  std::vector<Ref> detectRefsMode(std::string_view text, bool scoped) const;
  std::vector<Ref> detectRefs(std::string_view text) const;
  void SetMCPResources(std::shared_ptr<MCPResourceReader> reader);
  // Where the read-only tools learn the tokens of registered folders.
  void SetExternalFolderToolRefs(std::shared_ptr<tool::builtin::PathResolver> resolver);
  using ExternalFolderRegistration = control::ExternalFolderRegistration;
  // nullopt: not a token path of a registered folder. A folder that cannot be listed
  // lists empty.
  std::optional<std::vector<ExternalFolderRefEntry>> ListExternalFolderRefDir(
      std::string_view token_path) const override;
  std::vector<ExternalFolderRefEntry> SearchExternalFolderRefs(std::string_view query, int limit) const override;
  std::optional<ExternalFolderLocalPath> ExternalFolderRefLocalPath(std::string_view token_path) const override;
  std::optional<Ref> externalFolderRef(std::string_view token) const override;
  // ---- snapshots (snapshot.cpp); the session's lifecycle, passed on in
  // session_reset.cpp to its owner, session_lifecycle.h ----
  Error SnapshotRewrite();
  // A lock time-out is answered by a recovery branch rather than an error.
  Error SnapshotForShutdown() override;
  void EnsureSessionPath();
  // Finishes the deletions a marker in session_dir says were cut off.
  Error ReconcileCleanupPending(std::string_view session_dir);
  // Replaces the rewrite writer (null: the store's SaveRewrite).
  void SetSaveRewrite(std::function<Error(agent::Session&, std::string_view)> save);
  void SetClock(const Clock* clock);
  // How long a cleared session's jobs may take to stop; zero: the job manager's.
  void SetTeardownGrace(std::chrono::nanoseconds grace);

 private:
  friend Result<std::shared_ptr<Controller>> New(ControllerOptions opts);
  Controller();

  // Fixed after New.
  // The runner and the executor, held once; the owners are handed its faces.
  std::shared_ptr<SessionAgent> agent_;
  std::shared_ptr<event::Sink> sink_;

  // The owners here and below are held behind pointers, made with the
  // controller, so that this header only names them.
  // The run state of turns, the parked turns and what a close waits for, under the
  // admission's own lock, and the run of every turn it admits.
  std::unique_ptr<GuardedTurns> turns_;
  // The tracked submissions, the reference turns, steering and the shell commands.
  std::unique_ptr<TurnSubmission> submission_;
  // The run of one turn with everything around it, whether the session started and
  // the turn count the hooks are given, under the run's own lock.
  std::unique_ptr<TurnRun> run_;
  // The bound path, the lease, the writer lifecycle and the rewind lifecycle lock with
  // the rewind's hold on admission.
  std::unique_ptr<BoundSession> bound_;
  // The checkpoint manager and the host's checkpoint binding, the turn checkpoints
  // and the writer edit hooks.
  std::unique_ptr<SessionCheckpoints> checkpoints_;
  // The host's snapshotter, the autosave pause, the rewrite writer and the snapshot
  // transaction lock.
  std::unique_ptr<SessionSnapshots> snapshots_;
  // The previewed plans, the stale ids and the undoable code rewinds, and their
  // apply, undo and preview, under the rewinds' own lock.
  std::unique_ptr<SessionRewinds> rewinds_;
  // The summaries of part of the conversation and "/compact".
  std::unique_ptr<SessionCompaction> compaction_;
  // The faces of the turns, the history and the modes groups over the owners above;
  // the turns' face owns the local commands of a submitted line.
  std::unique_ptr<SessionTurns> session_turns_;
  std::unique_ptr<ConversationHistory> history_;
  std::unique_ptr<SessionModes> modes_;

  // The close with the cleanup and the reject service it ends, run once.
  std::unique_ptr<SessionClose> close_;
  // Shared with the executor's memory queue and the front door's notes, which hold it
  // weakly.
  std::shared_ptr<MemoryManager> memory_;
  // The host's callbacks (binding changes, the display recorder, recovery), under
  // their own lock.
  std::unique_ptr<HostCallbacks> host_;

  // ---- turn orchestration (orchestrator.cpp; the run of one turn is turn_run.h's, the
  // loop and the gate visible_turn_loop.h's, the approved plans approved_plans.h's) ----
 public:
  // The collaborators of the orchestrated turn that are built beside the controller.
  void SetOrchestration(Orchestration parts);
  // A visible turn: the orchestrated turn, the goal's continuation and the completion
  // gate with at most three continuation turns.
  Error orchestrateVisibleTurn(const Context& ctx, const std::string& prompt, const std::string& raw,
                               const std::string& display, const std::string& original);
  bool completionGateEligible(const Context& ctx) const;

 private:
  // The approved plan's task list and the turn implementing it, and "/plan-exec".
  std::unique_ptr<ApprovedPlans> plans_;
  // The visible turn with the goal's continuation and the completion gate after it,
  // and the collaborators of the orchestrated turn, under the loop's own lock.
  std::unique_ptr<VisibleTurnLoop> loop_;
  // @-references: the registered folders, the tools told of them and the MCP
  // resources, under the sources' own lock.
  std::shared_ptr<RefSources> refs_;

  // ---- summaries (the owner is session_compaction.h; the branches group is
  // session_branches.h's) ----
 public:
  // A copy of the conversation before turn's start, moved to when move is set.
  Result<std::string> forkNamed(int64_t turn, std::string_view name, bool move);
  // Called, when set, just before a summary waits for the writer lifecycle.
  void SetSummarizeBeforeWriterAcquire(std::function<void()> fn);

 private:
  // ---- goal mode and research tasks (goal_mode.cpp, goal_controller.cpp) ----
 public:
  // The controller's own goal mode, there whether or not the host gave goal
  // collaborators; composition reads the goal through its Snapshot.
  GoalMode& goalMode() const { return *goal_mode_; }

 private:
  std::shared_ptr<GoalMode> goal_mode_;
  // ---- prompt composition (compose_turn.cpp) ----
 public:
  // source is the user's raw input; with_hook_contexts false leaves the queued hook
  // contexts for the next turn the user sends.
  std::string compose(std::string_view text, std::string_view source, bool with_hook_contexts);
  // Takes every queued hook context; empty when none was queued.
  std::string drainHookContextBlock();
  // The state of the goal's research task; empty without a store or a task id.
  std::string autoResearchRuntimeBlock(std::string_view task_id) const;
  // text behind the images the newest assistant reply generated and text does not
  // reference yet.
  std::string withLatestGeneratedImageContext(std::string_view text) const;

 private:
  // The languages and the goal a prompt is composed with, under the composer's own
  // lock; a host's composer, when given, composes the turns in its place.
  std::shared_ptr<SessionComposer> composition_;
  // ---- selective reject (selective_reject.cpp, reject_binding.cpp) ----
 public:
  // Installs the session's reject service over resolver, once, right after New; the
  // service of a later binding is built by every binding change. The lease's error
  // when it cannot be had; the error of building the service for the bound session.
  Error ConfigureProvenanceReject(RejectResolver resolver);
  // Makes session and path the controller's binding, under the lease.
  Error RebindSessionAuthority(std::shared_ptr<agent::Session> session, std::string_view path);
  Result<provenance::RejectResult> ApplyRejectHunk(std::string_view tab_id, std::string_view preview_id,
                                                   bool force) override;
  Result<provenance::RejectPreview> PreviewRejectHunk(std::string_view tab_id, std::string_view snapshot_id,
                                                      std::string_view hunk_id) override;
  Result<std::optional<provenance::rejectIntent>> LoadRejectIntentForRecovery() override;
  Error ResolveRejectRecovery(std::string_view recovery_id) override;
  // The controller's own reject binding; null when New was handed a reject service.
  SelectiveReject* selectiveReject() const { return selective_reject_.get(); }

 private:
  std::shared_ptr<SelectiveReject> selective_reject_;
  // ---- approvals and approval modes (approvals.cpp; the owner is session_approvals.h) ----
 public:
  std::string AutoPlan() const;
  // The approvals a plan-mode turn asks through; hand it to SetOrchestration.
  std::shared_ptr<PlanApprovals> planApprovals();
  // Where undo ids come from; a failing source leaves a saved rule without undo.
  void SetPermissionUndoRandom(std::function<Error(void* buf, size_t n)> fill);
  bool hasPendingPrompt() const;
  void emitRememberResult(const RememberResult& result);
  void emitMCPReadOnlyTrustResult(const MCPReadOnlyTrustResult& result);
  void emitPlanModeReadOnlyCommandTrustResult(const PlanModeReadOnlyCommandTrustResult& result);
  std::string registerPermissionUndo(std::string_view rule);

 private:
  std::shared_ptr<SessionApprovals> approvals_;
  // ---- auto-plan (auto_plan_check.cpp) ----
 public:
  // Before a visible user turn: plan mode on, with a notice, for a multi-step request.
  void maybeAutoPlan(const Context& ctx, std::string_view raw);
  bool shouldAutoPlan(const Context& ctx, std::string_view text);
  // The check as the orchestrated turn calls it; hand it to SetOrchestration.
  std::shared_ptr<AutoPlanCheck> autoPlanCheck();

 private:
  // The setting, the classifier and its time-out, under the planner's own lock.
  std::shared_ptr<AutoPlanner> planner_;


  // ---- session services (session_mcp.cpp, session_skills.cpp; memory, the jobs and
  // the figures are the state group's, session_state.h) ----
 public:
  MCPManager& mcp() const;

  std::optional<skill::Skill> skillByName(std::string_view name) const;

  // ---- local management commands (the owner is management_commands.h) ----
 public:
  // Answers a management word ("/mcp", "/hooks", "/model", "/provider", "/skills",
  // "/memory", "/plugins", "/memory-v5", "/reload-cmd") with one notice; false when
  // the line is none of them, and nothing happened.
  bool managementNotice(std::string_view input);

 private:
  // The MCP and skills management: the MCP servers and the manager they are connected
  // through, the slash catalog, the management words and the memory compiler's switch.
  std::unique_ptr<ManagementCommands> management_;

  // ---- the chat gateway's view (chat_controller.cpp) ----
 public:
  // A warning notice on the session's sink, for input the chat side refuses.
  void warnUser(std::string text);

 private:
  // Moves the binding and tells every part that follows it; made after all of them.
  std::unique_ptr<BindingPublication> publication_;
  // The saves of the transcript and their recoveries; the destructor ends the
  // conversation's weak hold of them first (rewinds and summaries then refuse to
  // save, as they did once the controller itself was going).
  std::shared_ptr<SnapshotPipeline> saves_;
  // The branches group: forks, branches, the listing and switches, over the saves and
  // the publication, and deleting a session over the lifecycle and the close.
  std::unique_ptr<SessionBranches> branches_;
  // The state group over the saves, the composer, the references, memory, the jobs and
  // the agent; it holds where the balance is read.
  std::unique_ptr<SessionState> state_;
  // The session's names, making, clearing and resuming it, and the teardown of an
  // ended session's background jobs, with what a resume repairs.
  std::unique_ptr<SessionLifecycle> life_;
  // Last: its destructor joins the turn and autosave tasks while the rest still lives.
  std::shared_ptr<TaskGroup> tasks_;
};

}  // namespace kestrune::control
