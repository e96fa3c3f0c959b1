// Construction, the session binding and the small accessors and setters.
#include "control/controller.h"

#include "agent/collaborators.h"
#include "agent/language.h"
#include "agent/memory_injection_adapter.h"
#include "agent/store/branch_meta.h"
#include "agent/transcript/session.h"
#include "autoresearch/store.h"
#include "base/strings.h"
#include "control/approved_plans.h"
#include "control/auto_plan.h"
#include "control/auto_planner.h"
#include "control/balance_source.h"
#include "control/binding_publication.h"
#include "control/bound_session.h"
#include "control/checkpoint_manager.h"
#include "control/command_catalog.h"
#include "control/compose_session.h"
#include "control/controller_options.h"
#include "control/conversation_history.h"
#include "control/goal_mode.h"
#include "control/guarded_turns.h"
#include "control/hook_contexts.h"
#include "control/interrupted_turns.h"
#include "control/session_lifecycle.h"
#include "control/local_commands.h"
#include "control/host_callbacks.h"
#include "control/management_commands.h"
#include "control/own_session_commands.h"
#include "control/mcp_manager.h"
#include "control/mcp_servers.h"
#include "control/memory_manager.h"
#include "control/questions.h"
#include "control/ref_sources.h"
#include "control/rewind_plans.h"
#include "control/selective_reject.h"
#include "control/session_agent.h"
#include "control/session_approvals.h"
#include "control/session_branches.h"
#include "control/session_checkpoints.h"
#include "control/session_close.h"
#include "control/session_compaction.h"
#include "control/session_memory.h"
#include "control/session_modes.h"
#include "control/session_rewinds.h"
#include "control/session_skills.h"
#include "control/session_snapshots.h"
#include "control/session_state.h"
#include "control/session_turns.h"
#include "control/snapshot_pipeline.h"
#include "control/turn_admission.h"
#include "control/turn_run.h"
#include "control/turn_submission.h"
#include "control/visible_turn_loop.h"
#include "event/event.h"
#include "jobs/manager.h"
#include "memory/queue.h"
#include "mutation/lease.h"
#include "permission/policy.h"
#include "sandbox/settings.h"

namespace kestrune::control {

namespace {

Result<std::shared_ptr<mutation::Lease>> ResolveLease(const ControllerOptions& opts) {
  std::shared_ptr<mutation::Lease> executor_lease;
  if (opts.Executor) executor_lease = opts.Executor->MutationLease();
  if (opts.MutationLease && executor_lease && executor_lease != opts.MutationLease) {
    return Fail(Error::New("control: executor and controller mutation leases differ"));
  }
  auto lease = opts.MutationLease ? opts.MutationLease : executor_lease;
  if (!lease) lease = mutation::NewLease();
  if (opts.RejectService && opts.RejectService->MutationLease() != lease) {
    return Fail(Error::New("control: reject service and controller mutation leases differ"));
  }
  return lease;
}

// The executor's asker: forwards to the session's prompts without owning them, as
// the controller that owns them owns the executor.
class WeakAsker : public agent::Asker {
 public:
  explicit WeakAsker(std::weak_ptr<SessionApprovals> prompts) : prompts_(std::move(prompts)) {}
  Result<std::vector<event::AskAnswer>> Ask(const Context& ctx,
                                            const std::vector<event::AskQuestion>& questions) override {
    auto prompts = prompts_.lock();
    if (!prompts) return Fail(Error::New("controller is not ready"));
    return prompts->ask(ctx, questions);
  }

 private:
  std::weak_ptr<SessionApprovals> prompts_;
};

// The executor's memory queue: the session's memory manager, held weakly as the
// asker holds the controller.
class WeakMemoryQueue : public memory::Queue {
 public:
  explicit WeakMemoryQueue(std::weak_ptr<MemoryManager> memory) : memory_(std::move(memory)) {}
  void QueueMemory(std::string note) override {
    if (auto memory = memory_.lock()) memory->queue(std::move(note));
  }

 private:
  std::weak_ptr<MemoryManager> memory_;
};

// Whether the session at path has background jobs that still run or stop.
BoundSession::JobsUnfinishedFunc SessionJobsUnfinished(std::shared_ptr<jobs::Manager> jobs) {
  return [jobs = std::move(jobs)](std::string_view path) {
    std::string id = agent::BranchID(path);
    // An empty id would ask about the jobs of every session.
    return jobs && !id.empty() && jobs->HasUnfinishedForSession(id);
  };
}

// The approvals with the host's callbacks, the shared gate and the note of why the
// completion gate is bypassed.
std::shared_ptr<SessionApprovals> MakeSessionApprovals(ControllerOptions& opts, std::shared_ptr<event::Sink> sink,
                                                       std::shared_ptr<SessionAgent> agent,
                                                       std::shared_ptr<TaskGroup> tasks,
                                                       std::shared_ptr<GateBypassNote> bypass,
                                                       const std::string& workspace_root,
                                                       std::shared_ptr<GuardianSession> guardian) {
  SessionApprovals::Parts parts;
  parts.policy = std::move(opts.Policy);
  parts.timeout = opts.ApprovalTimeout;
  parts.workspace_root = workspace_root;
  parts.sink = std::move(sink);
  parts.agent = std::move(agent);
  parts.hooks = opts.Hooks;
  parts.guardian = std::move(guardian);
  parts.tasks = std::move(tasks);
  parts.bypass = std::move(bypass);
  parts.gate = std::move(opts.Gate);
  parts.remember = std::move(opts.OnRemember);
  parts.forget = std::move(opts.OnForgetPermission);
  parts.remember_mcp_trust = std::move(opts.OnRememberMCPReadOnlyTrust);
  parts.remember_command_trust = std::move(opts.OnRememberPlanModeReadOnlyCommand);
  return SessionApprovals::New(std::move(parts));
}

// What the session's own goal mode is handed: the agent, the sink, the research store
// and the plan-mode switch; New adds the composer and the continuation turn.
GoalModeParts GoalModePartsFor(std::shared_ptr<event::Sink> sink, const std::shared_ptr<SessionAgent>& agent,
                               const std::shared_ptr<SessionApprovals>& approvals,
                               const std::string& workspace_root) {
  GoalModeParts parts;
  parts.sink = std::move(sink);
  if (agent->Converses()) parts.agent = agent;
  if (!strings::TrimSpace(workspace_root).empty()) parts.research = autoresearch::NewStore(workspace_root);
  parts.set_plan_mode = [approvals = std::weak_ptr<SessionApprovals>(approvals)](bool on) {
    if (auto a = approvals.lock()) a->switchPlanMode(on);
  };
  return parts;
}

}  // namespace

Result<std::shared_ptr<Controller>> New(ControllerOptions opts) {
  auto lease = TRY(ResolveLease(opts));
  std::shared_ptr<Controller> c(new Controller());
  // What rewinds cut and compaction shortens is saved through the session's snapshot
  // pipeline, held weakly, as the asker holds the prompts; the pipeline fills the slot
  // once it is made, before anything can rewind or summarise.
  auto saves_slot = std::make_shared<std::weak_ptr<SnapshotPipeline>>();
  {
    SessionAgent::Parts agent;
    agent.runner = std::move(opts.Runner);
    agent.executor = std::move(opts.Executor);
    agent.save_rewritten = [saves_slot] {
      auto saves = saves_slot->lock();
      if (!saves) return kErrRewindClosed;
      // Admission is held by the rewind, so a failed save comes back as it is, without recovery.
      return saves->TransactionLifecycleHeld([&] { return saves->SaveLocked(false, true, false); });
    };
    agent.save_summarized = [saves_slot](const SummarizeBinding& binding) {
      auto saves = saves_slot->lock();
      if (!saves) return kErrSummarizeBindingChanged;
      return saves->SaveLocked(false, true, false, &binding);
    };
    c->agent_ = std::make_shared<SessionAgent>(std::move(agent));
  }
  // The owners that read or rewrite the conversation get the agent only when there is one.
  std::shared_ptr<SessionAgent> conversation = c->agent_->Converses() ? c->agent_ : nullptr;
  std::shared_ptr<event::Sink> sink = opts.Sink ? std::move(opts.Sink) : event::Discard();
  // The session's names, read by the owners made here and kept by its lifecycle.
  std::string label = std::move(opts.Label);
  // The "provider/model" the session runs, for the management words, composition and saves.
  const std::string model_ref = std::move(opts.ModelRef);
  std::string system_prompt = std::move(opts.SystemPrompt);
  std::string session_dir = std::move(opts.SessionDir);
  const std::string workspace_root = std::move(opts.WorkspaceRoot);
  // The hooks are handed to every owner that runs one; the approvals take them from opts.
  std::shared_ptr<SessionHooks> hooks = opts.Hooks;
  std::function<void()> cleanup = std::move(opts.Cleanup);
  std::shared_ptr<jobs::Manager> job_manager = std::move(opts.Jobs);
  BoundSession::AcquireWriterFunc acquire_writer;
  if (conversation) acquire_writer = [conversation] { return conversation->AcquireWriterLifecycle(); };
  // The run state of turns, made first: the bound session holds a rewind with it, and
  // the owner that runs the turns takes it over once everything it is handed exists.
  auto admission = std::make_unique<TurnAdmission>([] {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  });
  c->bound_ = std::make_unique<BoundSession>(lease, std::move(acquire_writer), *admission,
                                             SessionJobsUnfinished(job_manager));
  c->checkpoints_ = std::make_unique<SessionCheckpoints>(*c->bound_, conversation, std::move(opts.Checkpoints),
                                                         workspace_root);
  c->rewinds_ = std::make_unique<SessionRewinds>(*c->bound_, c->checkpoints_->Manager(), conversation, sink);
  std::shared_ptr<RejectService> reject_service = std::move(opts.RejectService);
  if (!reject_service) {
    c->selective_reject_ =
        std::make_shared<SelectiveReject>(lease, c->checkpoints_->Manager(), workspace_root);
    reject_service = c->selective_reject_;
  }
  std::shared_ptr<GoalBinding> goal_binding = std::move(opts.Goals);
  // A host's composer of the turns, or the session's own once it is made; handed to
  // goal mode, the submission, the approved plans and the turn's run.
  std::shared_ptr<InputComposer> composer = std::move(opts.Composer);
  // A host's replacement of the orchestrated turn, handed to the visible turns' loop
  // and the submission, which run and steer the turns through it.
  std::shared_ptr<TurnOrchestrator> orchestrator = std::move(opts.Orchestrator);
  c->snapshots_ = std::make_unique<SessionSnapshots>(std::move(opts.Snapshots), opts.AutosaveInterval);
  FrontDoorOptions front_door = std::move(opts.FrontDoor);
  // Without a host's session commands the session's own owners answer them; the
  // compaction saves through them, so they are handed out now and bound below, once
  // every owner they pass to exists and before any turn can run.
  std::shared_ptr<OwnSessionCommands> own_session;
  const bool own_moves = front_door.own_session_moves;
  if (!front_door.session) front_door.session = own_session = std::make_shared<OwnSessionCommands>();
  // The summaries and "/compact", owned by the history group's face once it is made.
  std::unique_ptr<SessionCompaction> owned_compaction;
  {
    SessionCompaction::Parts compaction;
    compaction.bound = c->bound_.get();
    compaction.admission = admission.get();
    compaction.checkpoints = c->checkpoints_.get();
    compaction.rewinds = c->rewinds_.get();
    compaction.snapshots = c->snapshots_.get();
    compaction.conversation = conversation;
    compaction.sink = sink;
    compaction.tasks = c->tasks_;
    compaction.session = front_door.session;
    owned_compaction = std::make_unique<SessionCompaction>(std::move(compaction));
  }
  SessionCompaction* const compaction = owned_compaction.get();
  std::shared_ptr<GuardianSession> guardian_session = std::move(opts.Guardian);
  // Why the completion gate is bypassed: the approvals mark it, the visible turns' loop reads it.
  auto bypass = std::make_shared<GateBypassNote>();
  // Set by the first close, which alone goes on to close; the visible turns' loop runs
  // no completion gate once it is set.
  auto closing = std::make_shared<std::atomic<bool>>(false);
  c->approvals_ =
      MakeSessionApprovals(opts, sink, c->agent_, c->tasks_, bypass, workspace_root, guardian_session);
  std::shared_ptr<tool::Registry> registry = std::move(opts.Registry);
  // The session's memory, shared with the management words, the composer and the state
  // group; the executor's memory queue and the front door's notes hold it weakly.
  auto memory = std::make_shared<MemoryManager>();
  memory->replace(std::move(opts.Memory));
  c->host_->SetCheckpointBindingChangedHandler(std::move(opts.OnCheckpointBindingChanged));
  c->host_->SetSessionRecoveryHandlers(std::move(opts.SessionRecoveryMeta), std::move(opts.OnSessionRecovered));
  c->host_->SetSessionRecoveryBeginHandler(std::move(opts.OnSessionRecoveryBegin));
  // The session's MCP tools and slash commands go where the executor finds its tools.
  auto tools = registry ? registry : c->agent_->Tools();
  auto mcp = std::make_shared<MCPManager>(std::move(opts.MCPHost), tools, std::move(opts.PluginContext));
  // The @-reference sources, held by the composer and the state group, which hands
  // them out.
  auto refs = std::make_shared<RefSources>(workspace_root, NewMCPResourceReader(mcp));
  auto catalog = std::make_shared<SlashCatalog>(
      workspace_root, std::move(opts.SkillSet), std::move(opts.Commands),
      [mcp] { return mcp->prompts(); }, tools);
  if (!front_door.commands) front_door.commands = catalog;
  {
    ManagementCommands::Parts management;
    management.workspace_root = workspace_root;
    management.label = label;
    management.model_ref = model_ref;
    management.mcp = mcp;
    management.servers = std::make_unique<MCPServers>(mcp, workspace_root);
    management.hooks = hooks;
    management.catalog = catalog;
    management.memory = memory;
    management.turn_running = [admission = admission.get()] { return admission->Busy(); };
    management.agent = c->agent_;
    management.sink = sink;
    c->management_ = std::make_unique<ManagementCommands>(std::move(management));
  }
  BalanceSource balance{std::move(opts.BalanceURL), std::move(opts.BalanceKey), std::move(opts.HTTPClient)};
  if (!front_door.memory && memory->current()) front_door.memory = NewSessionMemoryNotes(memory);
  // The hooks' texts waiting for the next prompt, under their own lock: the turn's
  // run queues them, the composer shows them.
  auto hook_contexts = std::make_shared<HookContexts>();
  // The session's own composer, with the languages and the goal a prompt is composed
  // with; held by the owners that compose with it and by the state group, which hands
  // it out. A host's composer, when given, composes the turns in its place.
  std::shared_ptr<SessionComposer> composition;
  {
    SessionComposer::Parts parts;
    parts.workspace_root = workspace_root;
    parts.model_ref = model_ref;
    parts.response_language = agent::NormalizeResponseLanguage(opts.ResponseLanguage);
    parts.reasoning_language = agent::NormalizeReasoningLanguage(opts.ReasoningLanguage);
    parts.refs = refs;
    parts.memory = memory;
    parts.hook_contexts = hook_contexts;
    parts.jobs = job_manager;
    parts.agent = conversation;
    parts.plan_mode = [approvals = std::weak_ptr<SessionApprovals>(c->approvals_)] {
      auto a = approvals.lock();
      return a && a->planMode();
    };
    parts.goals = std::move(opts.GoalState);
    composition = std::make_shared<SessionComposer>(std::move(parts));
  }
  if (!composer) composer = composition;
  // The run of one turn ties together owners made after goal mode, the visible turns'
  // loop and the submission, which run their turns through it; it fills this slot once
  // it is made, before any turn can run.
  auto run = std::make_shared<TurnRun*>(nullptr);
  // Goal mode is the controller's own; a host's goal collaborators take its place.
  GoalModeParts goal_parts = GoalModePartsFor(sink, c->agent_, c->approvals_, workspace_root);
  goal_parts.composer = composer;
  // The goal owns its state; the turn it continues with is the session's to run.
  goal_parts.run_turn = [run](const Context& ctx, const std::string& prompt) {
    return (*run)->RunOrchestrated(ctx, prompt, prompt, "", "", true);
  };
  std::shared_ptr<autoresearch::Store> research = goal_parts.research;
  c->goal_mode_ = std::make_shared<GoalMode>(std::move(goal_parts));
  if (!goal_binding) goal_binding = c->goal_mode_;
  if (!front_door.goals) front_door.goals = c->goal_mode_;
  std::shared_ptr<AutoPlanner> planner;
  {
    // The planner asks the approvals and goal mode, never the controller, whether the
    // session plans already, and has the approvals switch plan mode on.
    AutoPlanner::Parts plan;
    plan.sink = sink;
    plan.classifier = std::move(opts.Classifier);
    plan.classifier_timeout = opts.AutoPlanClassifierTimeout;
    plan.planning = [approvals = std::weak_ptr<SessionApprovals>(c->approvals_),
                     goal = std::weak_ptr<GoalMode>(c->goal_mode_)] {
      auto a = approvals.lock();
      auto g = goal.lock();
      return !a || !g || a->planMode() || g->Active();
    };
    plan.enter_plan_mode = [approvals = std::weak_ptr<SessionApprovals>(c->approvals_)] {
      if (auto a = approvals.lock()) a->enterPlanMode();
    };
    planner = std::make_shared<AutoPlanner>(std::move(plan), opts.AutoPlan);
  }
  composition->BindGoal(c->goal_mode_, std::move(research));
  // The faces of the history and modes groups, as soon as every owner they pass to
  // exists, before anything is told of the session.
  c->history_ =
      std::make_unique<ConversationHistory>(*c->checkpoints_, *c->rewinds_, std::move(owned_compaction));
  c->modes_ = std::make_unique<SessionModes>(*c->approvals_, std::move(planner), *composition, *c->agent_,
                                             *c->management_);
  {
    // Every part that follows the binding is told by the publication, never through
    // the controller.
    BindingPublication::Followers follow;
    if (c->agent_->Converses()) {
      follow.conversation = [agent = c->agent_](std::shared_ptr<agent::Session> session) {
        agent->SetSession(std::move(session));
      };
    }
    follow.goal_mode = [goal = c->goal_mode_.get()](std::string_view path) { goal->SetSessionPath(path); };
    follow.composer = [composer = composition.get()](std::string_view path) {
      composer->SetSessionPath(path);
    };
    if (c->selective_reject_) {
      follow.retire_reject = [reject = c->selective_reject_.get()] { reject->RetireBeforeRebind(); };
    }
    if (goal_binding) {
      follow.goal_state = [goals = goal_binding.get()](std::string_view path) {
        goals->SetStatePath(SessionSidePath(path, ".goal-state.json"));
      };
    }
    follow.checkpoints = [checkpoints = c->checkpoints_.get()](std::string_view path) {
      checkpoints->RebindLifecycleHeld(path);
    };
    if (reject_service) {
      follow.reject = [reject = reject_service.get()](std::string_view path) { reject->Rebind(path); };
    }
    follow.binding_changed = [host = c->host_.get()] { return host->BindingChanged(); };
    follow.invalidate_rewinds = [rewinds = c->rewinds_.get()] { rewinds->Invalidate(); };
    if (job_manager) {
      // Held, not borrowed: the parts that hold the manager go in any order.
      follow.jobs = [jobs = job_manager](std::string_view path) {
        jobs->SetActiveSessionPath(agent::BranchID(path), path);
      };
    }
    c->publication_ = std::make_unique<BindingPublication>(*c->bound_, std::move(follow), sink);
  }
  {
    SnapshotPipeline::Parts saves;
    saves.bound = c->bound_.get();
    saves.admission = admission.get();
    saves.snapshots = c->snapshots_.get();
    saves.publication = c->publication_.get();
    saves.host = c->host_.get();
    if (c->agent_->Converses()) saves.conversation = [agent = c->agent_] { return agent->Session(); };
    saves.binding_current = [compaction](const SummarizeBinding& binding) {
      return compaction->BindingCurrent(binding);
    };
    if (c->agent_->Runs()) saves.reset_planner = [agent = c->agent_] { agent->ResetPlannerSession(); };
    saves.guardian = guardian_session;
    saves.sink = sink;
    saves.model_ref = model_ref;
    saves.label = label;
    saves.session_dir = session_dir;
    c->saves_ = std::make_shared<SnapshotPipeline>(std::move(saves));
    // A hold of its own, so the conversation's weak hold can end before the saves do.
    *saves_slot = c->saves_->ConversationHold();
  }
  {
    GuardedTurns::Parts turns;
    turns.admission = std::move(admission);
    turns.tasks = c->tasks_;
    turns.sink = sink;
    turns.agent = c->agent_;
    turns.snapshots = c->snapshots_.get();
    turns.autosave = [saves = c->saves_.get()] { return saves->Save(false, false, false); };
    turns.drop_prompts = [approvals = c->approvals_.get()] {
      approvals->dropQuestions();
      approvals->clearAll();
    };
    turns.goals = goal_binding;
    turns.pending_prompt = [approvals = c->approvals_.get()] {
      return approvals->questionPending() || approvals->hasPending();
    };
    if (job_manager) {
      turns.background_jobs = [jobs = job_manager, bound = c->bound_.get()] {
        return static_cast<int64_t>(jobs->RunningForSession(agent::BranchID(bound->Path())).size());
      };
    }
    c->turns_ = std::make_unique<GuardedTurns>(std::move(turns));
  }
  {
    VisibleTurnLoop::Parts loop;
    loop.agent = c->agent_;
    loop.sink = sink;
    loop.hooks = hooks;
    loop.orchestrator = orchestrator;
    loop.goals = goal_binding;
    loop.bypass = bypass;
    loop.closing = closing;
    loop.admission = &c->turns_->Admission();
    loop.bound = c->bound_.get();
    loop.checkpoints = c->checkpoints_->Manager().get();
    loop.jobs = job_manager;
    loop.workspace_root = workspace_root;
    loop.question_pending = [approvals = c->approvals_.get()] { return approvals->questionPending(); };
    loop.run_turn = [run](const Context& ctx, const std::string& prompt, const std::string& raw,
                          const std::string& display, const std::string& original, bool synthetic) {
      return (*run)->RunOrchestrated(ctx, prompt, raw, display, original, synthetic);
    };
    loop.turn_number = [run] { return (*run)->Turn(); };
    // Goal mode continues each visible turn and keeps its research, unless the host sets others.
    loop.orchestration.goal = c->goal_mode_;
    loop.orchestration.research = c->goal_mode_;
    c->loop_ = std::make_unique<VisibleTurnLoop>(std::move(loop));
  }
  std::unique_ptr<InterruptedTurns> interrupted_turns;
  {
    InterruptedTurns::Parts interrupted;
    interrupted.conversation = conversation;
    interrupted.bound = c->bound_.get();
    interrupted.saves = c->saves_.get();
    interrupted.snapshots = c->snapshots_.get();
    if (conversation && !opts.DisableColdResumePrune) {
      interrupted.prune_stale = [conversation] { return conversation->PruneStaleToolResults(); };
    }
    interrupted.sink = sink;
    interrupted_turns = std::make_unique<InterruptedTurns>(std::move(interrupted));
  }
  {
    TurnSubmission::Parts submission;
    submission.turns = c->turns_.get();
    submission.loop = c->loop_.get();
    submission.composer = composer;
    submission.sink = sink;
    submission.orchestrator = orchestrator;
    // A steered text no turn took runs as a run of its own, outside the visible turns' loop.
    submission.run = [run](const Context& ctx, const std::string& prompt) { return (*run)->Run(ctx, prompt); };
    submission.shell = std::move(opts.Shell);
    submission.shell_timeout =
        opts.ShellTimeout > std::chrono::nanoseconds::zero() ? opts.ShellTimeout : kShellTimeout;
    submission.workspace_root = workspace_root;
    c->submission_ = std::make_unique<TurnSubmission>(std::move(submission));
  }
  {
    ApprovedPlans::Parts plans;
    plans.agent = c->agent_;
    plans.sink = sink;
    plans.workspace_root = workspace_root;
    plans.composer = composer;
    plans.composition = composition;
    plans.bound = c->bound_.get();
    plans.turns = c->turns_.get();
    plans.loop = c->loop_.get();
    plans.goals = front_door.goals;
    plans.set_plan_mode = [approvals = c->approvals_.get()](bool on) { approvals->switchPlanMode(on); };
    c->plans_ = std::make_unique<ApprovedPlans>(std::move(plans));
  }
  {
    TurnRun::Parts turn;
    turn.agent = c->agent_;
    turn.bound = c->bound_.get();
    turn.checkpoints = c->checkpoints_.get();
    turn.hooks = hooks;
    turn.hook_contexts = std::move(hook_contexts);
    turn.guardian = guardian_session;
    turn.composer = std::move(composer);
    turn.composition = composition;
    turn.turns = c->turns_.get();
    turn.loop = c->loop_.get();
    turn.bypass = std::move(bypass);
    turn.plans = c->plans_.get();
    turn.plan_mode = [approvals = c->approvals_.get()] { return approvals->planMode(); };
    turn.set_plan_mode = [approvals = c->approvals_.get()](bool on) { approvals->switchPlanMode(on); };
    turn.snapshots = c->snapshots_.get();
    turn.save_activity = [saves = c->saves_.get()] { return saves->Save(true, false, false); };
    turn.host = c->host_.get();
    turn.registry = std::move(registry);
    turn.skills = std::move(opts.Skills);
    c->run_ = std::make_unique<TurnRun>(std::move(turn));
    *run = c->run_.get();
  }
  // The branches are made once the lifecycle and the close they pass deleting and the
  // close after it to exist; they are handed the names, the reviewer and the goals too.
  const std::string life_label = label, life_session_dir = session_dir;
  std::shared_ptr<GuardianSession> branch_guardian = guardian_session;
  std::shared_ptr<GoalBinding> branch_goals = goal_binding;
  {
    SessionLifecycle::Parts life;
    life.label = std::move(label);
    life.system_prompt = std::move(system_prompt);
    life.session_dir = std::move(session_dir);
    life.workspace_root = workspace_root;
    life.converses = c->agent_->Converses();
    life.bound = c->bound_.get();
    life.publication = c->publication_.get();
    life.saves = c->saves_.get();
    life.admission = &c->turns_->Admission();
    life.hooks = hooks;
    life.reset_planner = [agent = c->agent_] { agent->ResetPlannerSession(); };
    life.restart_session = [run = c->run_.get()] { run->RestartSession(Context::Background()); };
    life.goals = std::move(goal_binding);
    life.guardian = std::move(guardian_session);
    life.interrupted = std::move(interrupted_turns);
    life.jobs = job_manager;
    life.tasks = c->tasks_;
    life.sink = sink;
    c->life_ = std::make_unique<SessionLifecycle>(std::move(life));
  }
  {
    SessionClose::Parts close;
    close.bound = c->bound_.get();
    close.admission = &c->turns_->Admission();
    close.drop_prompts = [approvals = c->approvals_.get()] {
      approvals->dropQuestions();
      approvals->clearAll();
    };
    close.started = [run = c->run_.get()] { return run->Started(); };
    if (hooks) close.session_end = [hooks] { hooks->SessionEnd(Context::Background()); };
    close.host = c->host_.get();
    close.jobs = job_manager;
    close.reject = std::move(reject_service);
    close.cleanup = std::move(cleanup);
    close.closing = std::move(closing);
    c->close_ = std::make_unique<SessionClose>(std::move(close));
  }
  {
    SessionBranches::Parts branches;
    branches.bound = c->bound_.get();
    branches.admission = &c->turns_->Admission();
    branches.saves = c->saves_.get();
    branches.publication = c->publication_.get();
    if (c->agent_->Converses()) branches.conversation = [agent = c->agent_] { return agent->Session(); };
    branches.boundary = [checkpoints = c->checkpoints_.get()](int64_t turn) {
      return checkpoints->Manager()->boundary(turn);
    };
    if (c->agent_->Runs()) branches.reset_planner = [agent = c->agent_] { agent->ResetPlannerSession(); };
    branches.guardian = branch_guardian;
    branches.goals = branch_goals;
    branches.sink = sink;
    branches.session_dir = life_session_dir;
    branches.label = life_label;
    branches.life = c->life_.get();
    branches.close = c->close_.get();
    c->branches_ = std::make_unique<SessionBranches>(std::move(branches));
  }
  if (own_session) {
    own_session->Bind({c->branches_.get(), c->rewinds_.get(), c->life_.get(), c->saves_.get(), c->plans_.get(),
                       own_moves});
  }
  {
    SessionState::Parts state;
    state.saves = c->saves_.get();
    state.close = c->close_.get();
    state.host = c->host_.get();
    state.composer = std::move(composition);
    state.refs = std::move(refs);
    state.memory = memory;
    state.jobs = std::move(job_manager);
    state.bound = c->bound_.get();
    state.agent = c->agent_;
    state.balance = std::move(balance);
    c->state_ = std::make_unique<SessionState>(std::move(state));
  }
  {
    SessionTurns::Parts turns;
    turns.turns = c->turns_.get();
    turns.submission = c->submission_.get();
    {
      LocalCommands::Parts local;
      local.workspace_root = workspace_root;
      local.front_door = std::move(front_door);
      local.turns = c->submission_.get();
      local.runs = c->agent_->Runs();
      local.compact = [compaction](std::string instructions) { compaction->Start(std::move(instructions)); };
      local.plan_exec = [plans = c->plans_.get()](std::string_view line, std::string_view display) {
        plans->StartPlanExec(line, display);
      };
      local.checkpoint_turns = [rewinds = c->rewinds_.get()] { return rewinds->CheckpointTurns(); };
      local.rewind = [rewinds = c->rewinds_.get()](int64_t turn, RewindScope scope) {
        return rewinds->Rewind(turn, scope);
      };
      local.management = [management = c->management_.get()](std::string_view line) {
        return management->Answer(line);
      };
      local.tasks = c->tasks_;
      local.sink = sink;
      turns.local = std::make_unique<LocalCommands>(std::move(local));
    }
    turns.run = c->run_.get();
    turns.life = c->life_.get();
    turns.conversation = c->agent_;
    turns.close = [close = c->close_.get()] { close->Close(true, false); };
    c->session_turns_ = std::make_unique<SessionTurns>(std::move(turns));
  }
  // Nothing else can hold the writer lifecycle or the lease for this controller yet;
  // the initial binding needs neither.
  c->publication_->PublishWriterHeld(nullptr, opts.SessionPath, false);
  c->checkpoints_->InstallEditHooks();
  c->agent_->SetMemoryQueue(std::make_shared<WeakMemoryQueue>(memory));
  c->agent_->SetAsker(std::make_shared<WeakAsker>(c->approvals_));
  return c;
}

Controller::Controller() : host_(std::make_unique<HostCallbacks>()), tasks_(std::make_shared<TaskGroup>()) {}

Controller::~Controller() {
  saves_->EndConversationHold();
  close_->QuiesceForeground();
  // The turn tasks may still deliver their turn-done events; join them here, while
  // every member they use still lives.
  tasks_->Wait();
}

SessionTurnsAPI& Controller::TurnsGroup() { return *session_turns_; }

SessionApprovalsAPI& Controller::ApprovalsGroup() { return *approvals_; }

SessionExtensionsAPI& Controller::ExtensionsGroup() { return *management_; }

SessionGoalsAPI& Controller::GoalsGroup() { return *goal_mode_; }

SessionHistoryAPI& Controller::HistoryGroup() { return *history_; }

SessionModesAPI& Controller::ModesGroup() { return *modes_; }

SessionBranchesAPI& Controller::BranchesGroup() { return *branches_; }

SessionStateAPI& Controller::StateGroup() { return *state_; }

ForegroundQuiescer* Controller::Quiescer() { return close_.get(); }

ShutdownSnapshotter* Controller::ShutdownSnapshots() { return saves_.get(); }

ResumeSubmitter* Controller::ResumeSubmission() { return submission_.get(); }

const ProvenanceReader* Controller::ProvenanceSnapshots() const { return checkpoints_.get(); }

ProvenanceRejector* Controller::Rejector() {
  return selective_reject_ ? static_cast<ProvenanceRejector*>(selective_reject_.get()) : &UnavailableReject();
}

SessionHostHandlers* Controller::HostHandlers() { return host_.get(); }

const ExternalFolderRefs* Controller::ExternalFolders() const { return &state_->Refs(); }

RunCanceller* Controller::Canceller() { return turns_.get(); }

SessionTeardown* Controller::Teardown() { return life_.get(); }

const std::shared_ptr<AutoPlanner>& Controller::Planner() const { return modes_->Planner(); }

MemoryManager& Controller::MemoryNotes() const { return state_->MemoryNotes(); }

SessionComposer& Controller::Composer() const { return state_->Composer(); }

RefSources& Controller::Refs() const { return state_->Refs(); }

void Controller::SetOrchestration(Orchestration parts) {
  approvals_->setTurnPlanApprovals(parts.approvals);
  loop_->SetOrchestration(std::move(parts));
}

void Controller::SetClock(const Clock* clock) {
  goal_mode_->SetClock(clock);
  life_->SetClock(clock);
}

}  // namespace kestrune::control
