// The run of one turn on its own: real guarded turns, visible turns' loop, bound
// session file, checkpoints, composition, hook contexts, host callbacks and approved
// plans in a temporary folder, with doubles of the agent (whose runs add to a real
// transcript), the hooks, the guardian, the research, the plan approvals and the
// trimmer, all writing one log in the order they are called. The loop runs its turns
// through the owner; nothing here is the controller.
#include "control/turn_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/store/branch_meta.h"
#include "agent/transcript/session.h"
#include "checkpoint/records.h"
#include "control/approved_plans.h"
#include "control/collaborators.h"
#include "control/compose_session.h"
#include "control/guarded_loop_bed_test_util.h"
#include "control/hook_contexts.h"
#include "control/host_callbacks.h"
#include "control/session_checkpoints.h"
#include "control/test_sinks.h"
#include "fileutil/test_util.h"
#include "provider/message.h"
#include "provider/usage.h"

namespace kestrune::control {
namespace {

// Everything the doubles are told, in order.
struct RunLog {
  // Held by both Add and Take, so a double may log from a task's thread while the test's own
  // thread empties the log.
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  // Hands over the lines and leaves the log empty in one step under the lock, so a second Take
  // shows only what happened since the first.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

// Builds a transcript message with just role and text set; the other fields keep their defaults.
provider::Message RunMessage(std::string_view role, std::string content) {
  provider::Message m;
  m.role = std::string(role);
  m.content = std::move(content);
  return m;
}

class RunAgentDouble final : public TurnRunAgent,
                             public CheckpointAgent,
                             public GuardedTurnAgent,
                             public VisibleTurnAgent,
                             public PlanAgent {
 public:
  explicit RunAgentDouble(RunLog& log) : log_(log) {}
  bool Runs() const override { return true; }
  // Adds the composed prompt as the user's message, then the answer unless on_run
  // ends the run first.
  Error Run(const Context& ctx, std::string_view composed) override {
    // Kept before on_run is asked, so composed_ also counts the runs that fail.
    composed_.emplace_back(composed);
    log_.Add("run");
    session->Add(RunMessage(provider::kRoleUser, std::string(composed)));
    // An error from here leaves the user's message in the transcript without an answer: a first
    // failing run ends with two messages, the system one and the user's.
    if (on_run) {
      if (Error err = on_run(ctx)) return err;
    }
    session->Add(RunMessage(provider::kRoleAssistant, answer));
    return {};
  }
  std::shared_ptr<agent::Session> Session() const override { return session; }
  std::vector<provider::Message> History() const override { return session->Snapshot(); }
  // Searches from the newest message back and skips assistant messages without text; an empty
  // string means there is none, which is what the Stop hook receives after a failed first run.
  std::string LastAssistantText() const override {
    auto history = History();
    for (auto it = history.rbegin(); it != history.rend(); ++it)
      if (it->role == provider::kRoleAssistant && !it->content.empty()) return it->content;
    return "";
  }
  // The second value is what decides: when it is true, RunOrchestrated treats the turn as an image
  // turn, which gets no capability route and no plan approval.
  std::pair<std::string, bool> ImageGenerationModel() const override { return {image ? "img" : "", image}; }
  void SetEditHooks(agent::BeforeEditHook, agent::AfterEditHook) override {}
  bool LastRunRecoveryAttempted() const override { return false; }
  bool LastRunCompletedTodoPlan() const override { return false; }
  std::optional<provider::ImageGenerationRequest> TurnImageGeneration() const override { return std::nullopt; }
  bool Steer(std::string) override { return false; }
  std::shared_ptr<const provider::Usage> LastUsage() const override { return nullptr; }
  std::vector<evidence::TodoItem> Todos() const override { return todos; }
  void SeedTodos(std::vector<evidence::TodoItem> items) override { todos = std::move(items); }
  void ReplaceTodos(std::vector<evidence::TodoItem> items) override { todos = std::move(items); }
  bool HasTodoProgressReceipt() const override { return false; }

  // The transcript opens with one system message, so the first turn counts one message before it
  // and its user message lands at index 1.
  agent::SessionPtr session = agent::NewSession("system");
  std::string answer = "done";
  bool image = false;
  // Called in the middle of a run, after the user's message is added; tests use it to look at the
  // state during the turn or to make the run fail.
  std::function<Error(const Context&)> on_run;
  std::vector<std::string> composed_;
  // Stays empty until an approved plan seeds it, which makes its size a sign of whether the plan
  // was carried out.
  std::vector<evidence::TodoItem> todos;

 private:
  RunLog& log_;
};

class RunHooksDouble final : public SessionHooks {
 public:
  explicit RunHooksDouble(RunLog& log) : log_(log) {}
  // Must be true for the hook path of RunOrchestrated to be taken at all; otherwise the turn is
  // not counted and neither prompt submit nor stop is called.
  bool Configured() const override { return true; }
  std::vector<std::string> SessionStart(const Context&) override {
    log_.Add("session start");
    // The run queues this text in the hook contexts, and the composition puts it into the next
    // visible prompt.
    return {"the start hook's context"};
  }
  void SessionEnd(const Context&) override { log_.Add("session end"); }
  PromptVerdict PromptSubmit(const Context&, std::string_view prompt, int64_t turn) override {
    // Recorded whatever the verdict is, and before the capability route is added, so it differs
    // from what the agent is given on a routed turn.
    prompts.emplace_back(prompt);
    log_.Add("prompt submit " + std::to_string(turn));
    return {block, block ? "no" : ""};
  }
  void Stop(const Context&, std::string_view last, int64_t turn) override {
    log_.Add("stop " + std::to_string(turn) + ": " + std::string(last));
  }
  bool block = false;
  std::vector<std::string> prompts;

 private:
  RunLog& log_;
};

class RunGuardianDouble final : public GuardianSession {
 public:
  explicit RunGuardianDouble(RunLog& log) : log_(log) {}
  // Logged for host-written turns as well, since the reset does not depend on the kind of turn.
  void ResetTurn() override { log_.Add("guardian reset"); }

 private:
  RunLog& log_;
};

class RunResearchDouble final : public TurnResearch {
 public:
  explicit RunResearchDouble(RunLog& log) : log_(log) {}
  ResearchTurn Begin() override {
    log_.Add("research begin");
    // The task id comes back in Failed or Done, so the "task-1" in their lines shows that the run
    // passed on the value Begin gave it.
    return {"task-1", {}, true};
  }
  void Failed(const ResearchTurn& turn, std::string_view error) override {
    log_.Add("research failed " + turn.task_id + ": " + std::string(error));
  }
  void Done(const ResearchTurn& turn, std::string_view last) override {
    log_.Add("research done " + turn.task_id + ": " + std::string(last));
  }

 private:
  RunLog& log_;
};

// Only notes which trim was chosen and from which index; the transcript itself is not shortened,
// so later message counts still include the cancelled turn.
class RunTrimmerDouble final : public TurnTrimmer {
 public:
  explicit RunTrimmerDouble(RunLog& log) : log_(log) {}
  void StripTurnMessagesAfter(size_t index) override { log_.Add("trim turn after " + std::to_string(index)); }
  void StripCancelledVisibleTurnMessagesAfter(size_t index) override {
    log_.Add("trim visible turn after " + std::to_string(index));
  }

 private:
  RunLog& log_;
};

class RunPlanApprovalsDouble final : public PlanApprovals {
 public:
  explicit RunPlanApprovalsDouble(RunLog& log) : log_(log) {}
  bool HasPending() const override { return false; }
  Result<bool> RequestApprovalWithReason(const Context&, std::string_view tool, std::string_view,
                                         std::string_view) override {
    log_.Add("approval asked: " + std::string(tool));
    // A set answer_error wins over approve and stands for an approval that could not be answered,
    // as opposed to one that was refused.
    if (!answer_error.empty()) return Fail(Error::New(answer_error));
    return approve;
  }
  void PlanModeChanged(bool) override {}
  // The on and off lines show the span in which the plan runs without asking: on before the plan
  // is executed, off when the turn's end actions run.
  void SetPlanAutoApproval(bool on) override { log_.Add(std::string("plan auto-approval ") + (on ? "on" : "off")); }
  bool approve = true;
  std::string answer_error;

 private:
  RunLog& log_;
};

// Wires a real TurnRun to the guarded loop of the base and to the doubles. The base supplies
// turns, loop, bound, bypass, snapshots and tasks; the doubles share one log, so the order of
// calls across them can be compared as a single list.
struct TurnRunFixture : testing::GuardedLoopBed {
  fileutil::testing::TempDir tmp;
  std::string path = tmp.Join("s.jsonl");
  // Declared ahead of the doubles because they are built with a reference to it.
  RunLog log;
  std::shared_ptr<RunAgentDouble> agent = std::make_shared<RunAgentDouble>(log);
  std::shared_ptr<testing::CheckingSink> sink = std::make_shared<testing::CheckingSink>();
  std::shared_ptr<RunHooksDouble> hooks = std::make_shared<RunHooksDouble>(log);
  std::shared_ptr<HookContexts> hook_contexts = std::make_shared<HookContexts>();
  std::shared_ptr<RunResearchDouble> research = std::make_shared<RunResearchDouble>(log);
  std::shared_ptr<RunTrimmerDouble> trimmer = std::make_shared<RunTrimmerDouble>(log);
  std::shared_ptr<RunPlanApprovalsDouble> approvals = std::make_shared<RunPlanApprovalsDouble>(log);
  std::unique_ptr<SessionCheckpoints> session_checkpoints;
  std::shared_ptr<SessionComposer> composition;
  HostCallbacks host;
  std::unique_ptr<ApprovedPlans> plans;
  // Stands for the session's plan mode: the run reads and switches it through the two callbacks
  // given below, so a test sets it before the turn and checks it after.
  bool plan_mode = false;
  // Declared last and so destroyed first, before the checkpoints, host callbacks and plans to
  // which it holds raw pointers.
  std::unique_ptr<TurnRun> run;

  // The order matters: the loop is wired first because the parts below take pointers to bound,
  // turns and loop, and the run is built last because it needs the checkpoints, the composition
  // and the plans.
  explicit TurnRunFixture(std::vector<capability::Skill> skills = {}) {
    WireGuardedLoop(sink, agent,
                    [this](const Context& ctx, const std::string& prompt, const std::string& raw,
                           const std::string& display, const std::string& original, bool synthetic) {
                      // Looks run up when a turn starts, not when the loop is wired. The pointer
                      // is still null at that time, so no turn may go through the loop before this
                      // constructor is done.
                      return run->RunOrchestrated(ctx, prompt, raw, display, original, synthetic);
                    },
                    path);
    Orchestration collaborators;
    collaborators.research = research;
    collaborators.trimmer = trimmer;
    collaborators.approvals = approvals;
    // RunOrchestrated asks the loop for these at the start of a turn. No auto-plan collaborator is
    // among them, so that check is left out of the logged order.
    loop->SetOrchestration(collaborators);

    session_checkpoints = std::make_unique<SessionCheckpoints>(*bound, agent, nullptr, tmp.path());
    {
      // The lifecycle hold covers just the rebind and ends with this block, so the rest of the
      // wiring does not run under it.
      auto hold = bound->HoldLifecycle();
      session_checkpoints->RebindLifecycleHeld(path);
    }
    SessionComposer::Parts c;
    c.workspace_root = tmp.path();
    // The same queue is given to the run further down: the run puts the start hook's text in, and
    // this composition takes it out. With two separate queues the text would not reach a prompt.
    c.hook_contexts = hook_contexts;
    composition = std::make_shared<SessionComposer>(std::move(c));
    // Reached only when the display text is not blank and differs from the sent text, so turns
    // with an empty display log no such line.
    host.SetDisplayRecorder([this](std::string_view sent, std::string_view displayed) {
      log.Add("display of \"" + std::string(sent) + "\": " + std::string(displayed));
    });

    ApprovedPlans::Parts p;
    p.agent = agent;
    p.sink = sink;
    p.workspace_root = tmp.path();
    p.composition = composition;
    p.bound = bound.get();
    p.turns = turns.get();
    p.loop = loop.get();
    // Worded differently from the run's own switch below and without touching plan_mode, so the
    // log tells which of the two owners changed the mode.
    p.set_plan_mode = [this](bool on) { log.Add(std::string("plan's plan mode ") + (on ? "on" : "off")); };
    plans = std::make_unique<ApprovedPlans>(std::move(p));

    TurnRun::Parts r;
    r.agent = agent;
    r.bound = bound.get();
    r.checkpoints = session_checkpoints.get();
    r.hooks = hooks;
    r.hook_contexts = hook_contexts;
    r.guardian = std::make_shared<RunGuardianDouble>(log);
    // One object serves both as the host's composer and as the session's own composition, so
    // visible and host-written turns draw on the same hook contexts.
    r.composer = composition;
    r.composition = composition;
    r.turns = turns.get();
    r.loop = loop.get();
    r.bypass = bypass;
    r.plans = plans.get();
    r.plan_mode = [this] { return plan_mode; };
    r.set_plan_mode = [this](bool on) {
      plan_mode = on;
      log.Add(std::string("plan mode ") + (on ? "on" : "off"));
    };
    r.snapshots = &snapshots;
    // Called through the snapshots, and only if the turn left more messages than it found; a
    // blocked turn therefore logs no such line.
    r.save_activity = [this] {
      log.Add("activity saved");
      return Error{};
    };
    r.host = &host;
    // No registry is set, so ToolContractEntries is empty and the capability route can pick only
    // from these skills. With none given there is nothing to route to.
    r.skills = std::move(skills);
    run = std::make_unique<TurnRun>(std::move(r));
  }
  // Closes the admission first so that no new turn starts, then waits for the running turn and the
  // background tasks. Their callbacks use the log and the run, which are destroyed right after.
  ~TurnRunFixture() {
    (void)turns->Admission().Close();
    turns->Admission().WaitIdle();
    tasks->Wait();
  }
  // A turn of the chat: the loop's, in the caller's task, as the session runs it.
  Error ChatTurn(std::string_view text) {
    return turns->RunSync(Context::Background(),
                          [&](const Context& ctx) { return loop->RunGoalLoop(ctx, text, text); });
  }
  // Calls the body inside an admitted turn but past the loop, so a test can choose raw, display
  // and synthetic itself while cancel requests still reach the turn.
  Error InTurn(const std::function<Error(const Context&)>& body) {
    return turns->RunSync(Context::Background(), body);
  }
  // "<start index> preserve|drop" while the bound session is marked, "none" otherwise.
  std::string InFlight() const {
    // Loads the stored branch meta anew on each call instead of asking bound, so it shows the mark
    // as it was persisted at that moment.
    auto loaded = agent::LoadBranchMeta(path);
    if (!loaded || !loaded->found || !loaded->meta.in_flight_turn) return "none";
    return std::to_string(loaded->meta.in_flight_turn->start_message_index) +
           (loaded->meta.in_flight_turn->preserve_user ? " preserve" : " drop");
  }
};

TEST(TurnRunOwner, AVisibleTurnRunsEverythingAroundItInOrderAndAHostWrittenOneLess) {
  TurnRunFixture f({capability::Skill{"report", "", "project", {"quarterly report"}, {}, "", false, ""}});
  std::string marked;
  f.agent->on_run = [&](const Context&) {
    // Has to be read during the run: the mark is set just before the runner is called and cleared
    // before RunOrchestrated returns.
    marked = f.InFlight();
    return Error{};
  };
  ASSERT_FALSE(f.InTurn([&](const Context& ctx) {
    return f.run->RunOrchestrated(ctx, "the quarterly report", "the quarterly report", "Q4 report", "", false);
  }));
  const std::string first_user = f.agent->History()[1].content;
  // The last three lines are the deferred actions in reverse order of registration. The snapshot
  // was registered first, the display second and Stop last, so Stop runs first and the snapshot
  // closes the turn.
  EXPECT_EQ(f.log.Take(), (std::vector<std::string>{
                              "session start",
                              "guardian reset",
                              "prompt submit 1",
                              "research begin",
                              "run",
                              "research done task-1: done",
                              "stop 1: done",
                              "display of \"" + first_user + "\": Q4 report",
                              "activity saved",
                          }));
  // Only the system message stood before the turn, hence start index 1; "preserve" because the
  // user wrote the text.
  EXPECT_EQ(marked, "1 preserve");
  EXPECT_EQ(f.InFlight(), "none");
  // The start hook's text is shown to the first prompt the user sent, and the route
  // of the skills that fit stands in front of what the model is given.
  ASSERT_EQ(f.hooks->prompts.size(), 1u);
  EXPECT_NE(f.hooks->prompts[0].find("the start hook's context"), std::string::npos) << f.hooks->prompts[0];
  EXPECT_EQ(f.hooks->prompts[0].find("capability-route"), std::string::npos) << f.hooks->prompts[0];
  ASSERT_EQ(f.agent->composed_.size(), 1u);
  EXPECT_NE(f.agent->composed_[0].find("the skill trigger matches"), std::string::npos) << f.agent->composed_[0];
  // The route is put in front of the composed prompt after the hook has seen it, so what the hook
  // saw must be the unchanged tail of what the agent was given.
  EXPECT_TRUE(f.agent->composed_[0].ends_with(f.hooks->prompts[0])) << f.agent->composed_[0];
  auto listed = f.session_checkpoints->Manager()->list();
  ASSERT_EQ(listed.size(), 1u);
  // The checkpoint takes the display text as its title when that is not blank, and falls back to
  // raw otherwise.
  EXPECT_EQ(listed[0].prompt, "Q4 report");

  // A text the host wrote: no second start, no checkpoint, no route and no hook context.
  ASSERT_FALSE(f.InTurn([&](const Context& ctx) {
    return f.run->RunOrchestrated(ctx, "the quarterly report", "the quarterly report", "", "", true);
  }));
  EXPECT_EQ(f.log.Take(), (std::vector<std::string>{
                              "guardian reset",
                              "prompt submit 2",
                              "research begin",
                              "run",
                              "research done task-1: done",
                              "stop 2: done",
                              "activity saved",
                          }));
  // Three messages stood before this turn: system, the first user message and its answer. A
  // host-written text is marked "drop".
  EXPECT_EQ(marked, "3 drop");
  EXPECT_EQ(f.agent->composed_[1], "the quarterly report");
  EXPECT_EQ(f.session_checkpoints->Manager()->list().size(), 1u);
  EXPECT_EQ(f.run->Turn(), 2);
  EXPECT_TRUE(f.run->Started());

  // The loop's turn of a chat reaches the owner, counted on from there.
  ASSERT_FALSE(f.ChatTurn("and the next one"));
  auto lines = f.log.Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "guardian reset");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stop 3: done"), lines.end());
  // Chat turns and direct runs share one counter, so two direct turns followed by one chat turn
  // give 3.
  EXPECT_EQ(f.run->Turn(), 3);
  EXPECT_EQ(f.session_checkpoints->Manager()->list().size(), 2u);
}

TEST(TurnRunOwner, APromptHookThatBlocksLeavesTheTurnUnrunAndTheGateBypassed) {
  TurnRunFixture f;
  f.hooks->block = true;
  ASSERT_FALSE(f.InTurn([&](const Context& ctx) {
    return f.run->RunOrchestrated(ctx, "delete it all", "delete it all", "", "", false);
  }));
  // The block returns before the Stop hook is registered and before research begins. The two end
  // actions already registered log nothing either, since the transcript did not grow and the
  // display is empty.
  EXPECT_EQ(f.log.Take(), (std::vector<std::string>{"session start", "guardian reset", "prompt submit 1"}));
  EXPECT_TRUE(f.agent->composed_.empty());
  EXPECT_EQ(f.bypass->Get(), "user prompt hook blocked the visible turn");
  EXPECT_EQ(f.InFlight(), "none");
  // The number is taken before the hook is asked, so a blocked turn still uses one up.
  EXPECT_EQ(f.run->Turn(), 1);
}

TEST(TurnRunOwner, AFailedTurnIsTrimmedOnlyWhenTheUserCancelledItAndAsItsKind) {
  // A trim needs both a cancel request and a cancelled error; the third case has neither. The
  // index in the trim lines is the message count before the turn, 1 for the lone system message.
  struct Case {
    std::string name;
    bool synthetic;
    bool cancel;  // the user cancels the turn while it runs
    std::vector<std::string> want;
  } cases[] = {
      {"visible, cancelled", false, true,
       {"research failed task-1: context canceled", "trim visible turn after 1"}},
      {"host-written, cancelled", true, true, {"research failed task-1: context canceled", "trim turn after 1"}},
      {"visible, failed", false, false, {"research failed task-1: provider down"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnRunFixture f;
    f.agent->on_run = [&](const Context& ctx) {
      if (!c.cancel) return Error::New("provider down");
      // Records the request in the admission and cancels this context, so the error returned next
      // is recognised as the user's own cancel.
      f.turns->Cancel();
      return ctx.Err();
    };
    Error err = f.InTurn([&](const Context& ctx) {
      return f.run->RunOrchestrated(ctx, "work", "work", "", "", c.synthetic);
    });
    EXPECT_EQ(err.Text(), c.cancel ? "context canceled" : "provider down");
    std::vector<std::string> got;
    for (auto& line : f.log.Take())
      if (line.starts_with("research failed") || line.starts_with("trim")) got.push_back(line);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(f.InFlight(), "none");
  }
}

TEST(TurnRunOwner, APlanModeTurnRunsTheApprovedPlanInTheSameTurnAndKeepsPlanModeOtherwise) {
  const std::string plan = "1. write the test\n2. run it";
  struct Case {
    std::string name;
    bool approve;
    std::string answer_error;
    bool image;
    std::string want_error;
    bool executed;  // the plan ran, with its list seeded, and plan mode is off
    std::vector<std::string> want;
  } cases[] = {
      {"approved", true, "", false, "", true,
       {"approval asked: exit_plan_mode", "plan mode off", "plan auto-approval on", "run",
        "plan auto-approval off"}},
      {"refused", false, "", false, "", false, {"approval asked: exit_plan_mode"}},
      {"not asked", true, "the approvals are gone", false, "the approvals are gone", false,
       {"approval asked: exit_plan_mode"}},
      {"an image turn", true, "", true, "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnRunFixture f;
    f.plan_mode = true;
    f.agent->answer = plan;
    f.agent->image = c.image;
    f.approvals->approve = c.approve;
    f.approvals->answer_error = c.answer_error;
    Error err = f.InTurn([&](const Context& ctx) {
      return f.run->RunOrchestrated(ctx, "plan the work", "plan the work", "", "", false);
    });
    EXPECT_EQ(err.Text(), c.want_error);
    // What follows the turn's own run, before its end.
    std::vector<std::string> got;
    // Collects only the lines between the end of the turn's own research and its Stop hook. That
    // window takes in the auto-approval being switched off, because this end action is registered
    // after Stop and so runs before it.
    bool after = false;
    for (auto& line : f.log.Take()) {
      if (line.starts_with("stop ")) break;
      if (after) got.push_back(line);
      if (line.starts_with("research done")) after = true;
    }
    EXPECT_EQ(got, c.want);
    // Plan mode is switched off only after a yes. A refusal, a failed request and an image turn
    // all leave it on.
    EXPECT_EQ(f.plan_mode, !c.executed);
    // The second run is the plan's own; it follows the first within the same turn, without another
    // prompt submit or research line in the window above.
    EXPECT_EQ(f.agent->composed_.size(), c.executed ? 2u : 1u);
    EXPECT_EQ(f.agent->todos.size(), c.executed ? 2u : 0u);
  }
}

TEST(TurnRunOwner, ANewConversationStartsAgainAndALaterSessionTakesOnItsStartAndCount) {
  TurnRunFixture f;
  f.run->RestartSession(Context::Background());
  EXPECT_TRUE(f.run->Started());
  // Draining empties the queue, so the turn that follows is composed without the start hook's
  // text.
  EXPECT_EQ(f.hook_contexts->Drain(), (std::vector<std::string>{"the start hook's context"}));
  ASSERT_FALSE(f.InTurn([&](const Context& ctx) { return f.run->RunOrchestrated(ctx, "a", "a", "", "", false); }));
  auto lines = f.log.Take();
  EXPECT_EQ(lines[0], "session start");  // the restart's, not the turn's
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "session start"), 1);

  TurnRunFixture next;
  EXPECT_FALSE(next.run->Started());
  // Copies the started flag and, being higher than 0, the count of 1 that the turn in f left
  // behind.
  next.run->InheritFrom(f.run.get());
  EXPECT_TRUE(next.run->Started());
  EXPECT_EQ(next.run->Turn(), 1);
  ASSERT_FALSE(
      next.InTurn([&](const Context& ctx) { return next.run->RunOrchestrated(ctx, "b", "b", "", "", false); }));
  auto next_lines = next.log.Take();
  EXPECT_EQ(std::count(next_lines.begin(), next_lines.end(), "session start"), 0);
  // The inherited 1 plus this turn; a count that began anew would give 1.
  EXPECT_EQ(next.run->Turn(), 2);
}

}  // namespace
}  // namespace kestrune::control
