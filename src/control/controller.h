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
// the face of it that it takes. A caller that needs more of an owner than the groups
// and abilities of SessionAPI give asks for the owner itself (Turns(), Approvals(),
// Rewinds(), ...) instead of going through the controller; the controller keeps only
// what binds the owners together. The composer, the @-reference sources and the
// memory are held by the owners that use them; the state group hands them out.
//
//   ControllerOptions opts;                                  // control/controller_options.h
//   opts.Runner = agent;  opts.Executor = agent;  opts.Sink = sink;  opts.Jobs = jobs;
//   auto ctl = control::New(std::move(opts));               // an error for leases that differ
//   (*ctl)->Turns().Admit(body, /*may_wait=*/true, /*immediate=*/false, "sub-1");  // kQueued while one runs
//   (*ctl)->TurnsGroup().Close();
//
// Locks, always in this order: the executor's writer lifecycle, the mutation lease,
// the rewind lifecycle (all three taken through bound_session.h), the snapshots'
// transaction lock. The controller takes no lock of its own: what it keeps beside its
// owners is fixed after New.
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

class Controller : public SessionGroups {
 public:
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  // Quiesces and waits for every task the controller started.
  ~Controller() override;

  // ---- the abilities SessionAPI names, each the owner that has it: the close
  // quiesces the foreground, the saves make the shutdown's, the submission the
  // recovery prompt, the guarded turns cancel one run, the checkpoints give the
  // provenance binding, the reject binding the hunk operations (each unavailable when
  // New was handed a reject service), the lifecycle the teardown grace, the host's
  // callbacks the handlers and the @-reference sources the outside folders ----
  ForegroundQuiescer* Quiescer() override;
  ShutdownSnapshotter* ShutdownSnapshots() override;
  ResumeSubmitter* ResumeSubmission() override;
  const ProvenanceReader* ProvenanceSnapshots() const override;
  ProvenanceRejector* Rejector() override;
  SessionHostHandlers* HostHandlers() override;
  const control::ExternalFolderRefs* ExternalFolders() const override;
  RunCanceller* Canceller() override;
  control::SessionTeardown* Teardown() override;

  // ---- the groups its owners answer ----
  // The turns over the guarded turns, the submission, the local commands, the turn's
  // run, the lifecycle and the agent; the approvals, the MCP and skills management,
  // goal mode, the history and rewind over the checkpoints, rewinds and compaction,
  // the branches, the modes over the approvals, planner, composer, agent and
  // management, and the state over the saves, the composer, the references, memory,
  // the jobs and the agent.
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

  // ---- the owners, for the host's wiring and for tests that drive one of them
  // inside a whole session; each keeps its own lock ----
  // Admission, the parked turns, steering the running turn and cancelling a run.
  GuardedTurns& Turns() const { return *turns_; }
  // The tracked submissions, the reference turns, steering and the shell commands.
  TurnSubmission& Submission() const { return *submission_; }
  // The run of one turn: the capability route, the tool contract, the turn count.
  TurnRun& TurnRunner() const { return *run_; }
  // The visible turn, the goal's continuation and the completion gate.
  VisibleTurnLoop& Loop() const { return *loop_; }
  // The bound path, the lease and the reviewer's path.
  BoundSession& Bound() const { return *bound_; }
  // Moves the binding and tells every part that follows it.
  BindingPublication& Publication() const { return *publication_; }
  // The checkpoint manager, the turn checkpoints and the writer edit hooks.
  SessionCheckpoints& Checkpointing() const { return *checkpoints_; }
  // The previewed and stale rewind plans and the undoable code rewinds.
  SessionRewinds& Rewinds() const { return *rewinds_; }
  // The saves of the transcript and their recoveries.
  SnapshotPipeline& Saves() const { return *saves_; }
  // The host's snapshotter, the autosave pause and the rewrite writer.
  SessionSnapshots& Snapshots() const { return *snapshots_; }
  // Forks with or without moving to them, branches and switches.
  SessionBranches& Branching() const { return *branches_; }
  // The session's names, making, clearing and resuming it, and its cleanup.
  SessionLifecycle& Lifecycle() const { return *life_; }
  // The approvals, the remembered rules and their undo, the policy.
  SessionApprovals& Approvals() const { return *approvals_; }
  // The auto-planner, also the check the orchestrated turn calls; the modes' own.
  const std::shared_ptr<AutoPlanner>& Planner() const;
  // The composer with the languages, the goal and the hook contexts; the state group's.
  SessionComposer& Composer() const;
  // @-references: the registered folders, the tools told of them, the MCP resources;
  // the state group's.
  RefSources& Refs() const;
  // The MCP servers, the slash catalog and the management words.
  ManagementCommands& Management() const { return *management_; }
  // The session's memory with the notes waiting to be saved; the state group's.
  MemoryManager& MemoryNotes() const;
  // The runner and the executor, held once.
  SessionAgent& Agent() const { return *agent_; }
  // The controller's own goal mode, there whether or not the host gave goal
  // collaborators; composition reads the goal through its Snapshot.
  GoalMode& goalMode() const { return *goal_mode_; }
  // The controller's own reject binding; null when New was handed a reject service.
  SelectiveReject* selectiveReject() const { return selective_reject_.get(); }

  // ---- wiring that binds more than one owner ----
  // The collaborators of the orchestrated turn that are built beside the controller;
  // the plan approvals among them go to the approvals too.
  void SetOrchestration(Orchestration parts);
  // The clock of goal mode and of the lifecycle's teardown.
  void SetClock(const Clock* clock);
  // Installs the session's reject service over resolver, once, right after New; the
  // service of a later binding is built by every binding change. The lease's error
  // when it cannot be had; the error of building the service for the bound session.
  Error ConfigureProvenanceReject(RejectResolver resolver);

 private:
  friend Result<std::shared_ptr<Controller>> New(ControllerOptions opts);
  Controller();

  // Fixed after New. The owners are held behind pointers, made with the controller,
  // so that this header only names them.
  // The runner and the executor, held once; the owners are handed its faces.
  std::shared_ptr<SessionAgent> agent_;
  // The run state of turns, the parked turns and what a close waits for, under the
  // admission's own lock, and the run of every turn it admits.
  std::unique_ptr<GuardedTurns> turns_;
  std::unique_ptr<TurnSubmission> submission_;
  // The run of one turn with everything around it, whether the session started and
  // the turn count the hooks are given, under the run's own lock.
  std::unique_ptr<TurnRun> run_;
  // The bound path, the lease, the writer lifecycle and the rewind lifecycle lock with
  // the rewind's hold on admission.
  std::unique_ptr<BoundSession> bound_;
  std::unique_ptr<SessionCheckpoints> checkpoints_;
  // The snapshot transaction lock.
  std::unique_ptr<SessionSnapshots> snapshots_;
  // Under the rewinds' own lock.
  std::unique_ptr<SessionRewinds> rewinds_;
  // The faces of the history and the modes groups over the owners above; the
  // history's face owns the summaries and "/compact", the modes' the auto-planner.
  std::unique_ptr<ConversationHistory> history_;
  std::unique_ptr<SessionModes> modes_;
  // The face of the turns group; it owns the local commands of a submitted line.
  std::unique_ptr<SessionTurns> session_turns_;
  // The close with the cleanup and the reject service it ends, run once.
  std::unique_ptr<SessionClose> close_;
  // The host's callbacks (binding changes, the display recorder, recovery), under
  // their own lock.
  std::unique_ptr<HostCallbacks> host_;
  // The approved plan's task list and the turn implementing it, and "/plan-exec".
  std::unique_ptr<ApprovedPlans> plans_;
  // Under the loop's own lock.
  std::unique_ptr<VisibleTurnLoop> loop_;
  std::shared_ptr<GoalMode> goal_mode_;
  // The controller's own reject binding, none when New was handed a reject service.
  std::shared_ptr<SelectiveReject> selective_reject_;
  std::shared_ptr<SessionApprovals> approvals_;
  // The MCP and skills management: the MCP servers and the manager they are connected
  // through, the slash catalog, the management words and the memory compiler's switch.
  std::unique_ptr<ManagementCommands> management_;
  // Made after every part that follows the binding.
  std::unique_ptr<BindingPublication> publication_;
  // The destructor ends the conversation's weak hold of the saves first (rewinds and
  // summaries then refuse to save, as they did once the controller itself was going).
  std::shared_ptr<SnapshotPipeline> saves_;
  // The branches group: forks, branches, the listing and switches, over the saves and
  // the publication, and deleting a session over the lifecycle and the close.
  std::unique_ptr<SessionBranches> branches_;
  // The state group over the saves, the composer, the references, memory, the jobs and
  // the agent; it holds where the balance is read.
  std::unique_ptr<SessionState> state_;
  // With the teardown of an ended session's background jobs and what a resume repairs.
  std::unique_ptr<SessionLifecycle> life_;
  // Last: its destructor joins the turn and autosave tasks while the rest still lives.
  std::shared_ptr<TaskGroup> tasks_;
};

}  // namespace kestrune::control
