// The approved plans on their own: a real transcript, bound session file, turn
// admission, guarded turns, visible turns' loop and composition in a temporary
// folder, with a double of the agent whose runs follow what the test scripts and a
// sink that records every event. A plan's list becomes the task list and is marked
// done only when the run made progress without keeping the list itself; a cancelled
// plan turn is trimmed; "/plan-exec" turns the list into a goal and a conductor turn.
#include "control/approved_plans.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/store/branch_meta.h"
#include "agent/transcript/session.h"
#include "base/task_group.h"
#include "base/test_wait.h"
#include "control/admission.h"
#include "control/bound_session.h"
#include "control/checkpoint_manager.h"
#include "control/compose_session.h"
#include "control/front_door.h"
#include "control/guarded_loop_bed_test_util.h"
#include "control/guarded_turns.h"
#include "control/session_approvals.h"
#include "control/session_snapshots.h"
#include "control/turn_admission.h"
#include "control/visible_turn_loop.h"
#include "event/event.h"
#include "event/sink.h"
#include "fileutil/test_util.h"
#include "mutation/lease.h"
#include "provider/message.h"
#include "provider/usage.h"

namespace kestrune::control {
namespace {

// Drives ApprovedPlans through real turn admission and a real session file, while the agent, sink,
// trimmer and goals are doubles that record what reaches them. A test sets the agent's flags and
// on_run, then calls ExecuteInTurn or StartPlanExec on a PlansFixture and compares the recorded
// calls and events. One agent double serves the plan, the guarded turns and the visible turns, so
// all three see the same session. Results are read after the turn-done event has come and the
// admission is free again.
class PlanAgentDouble final : public PlanAgent, public GuardedTurnAgent, public VisibleTurnAgent {
 public:
  bool Runs() const override { return runs; }
  Error Run(const Context& ctx, std::string_view composed) override {
    // Recorded before the hook runs, so a run that fails still shows which text it was given; with
    // no hook set the run succeeds.
    composed_.emplace_back(composed);
    return on_run ? on_run(ctx) : Error{};
  }
  std::shared_ptr<agent::Session> Session() const override { return session; }
  std::vector<evidence::TodoItem> Todos() const override { return todos; }
  void SeedTodos(std::vector<evidence::TodoItem> items) override {
    seeded.push_back(items);
    todos = std::move(items);
  }
  void ReplaceTodos(std::vector<evidence::TodoItem> items) override {
    replaced.push_back(items);
    todos = std::move(items);
  }
  bool HasTodoProgressReceipt() const override { return receipt; }
  bool LastRunRecoveryAttempted() const override { return false; }
  bool LastRunCompletedTodoPlan() const override { return false; }
  std::optional<provider::ImageGenerationRequest> TurnImageGeneration() const override { return std::nullopt; }
  bool Steer(std::string) override { return false; }
  std::shared_ptr<const provider::Usage> LastUsage() const override { return nullptr; }
  std::string LastAssistantText() const override { return ""; }
  std::pair<std::string, bool> ImageGenerationModel() const override { return {}; }

  // False makes Execute fail with "controller has no runner" and stops StartPlanExec before it
  // admits a turn.
  bool runs = true;
  bool receipt = false;
  agent::SessionPtr session = agent::NewSession("system");
  // Runs inside the plan turn, so it can look at the in-flight mark, add messages or cancel the
  // turn while Execute is still waiting for the run.
  std::function<Error(const Context&)> on_run;
  std::vector<std::string> composed_;
  std::vector<evidence::TodoItem> todos;
  std::vector<std::vector<evidence::TodoItem>> seeded, replaced;
};

class PlanEvents final : public event::Sink {
 public:
  void Emit(const event::Event& e) override {
    // A turn may emit while the test thread reads or waits, so each access to events_ holds the
    // mutex.
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // "dispatch <name>: <output>" for tool events, "notice: <text>" and "done" for the others.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.kind == event::Kind::kToolResult) out.push_back("result " + e.tool.name + ": " + e.tool.output);
      if (e.kind == event::Kind::kNotice) out.push_back("notice: " + e.text);
      if (e.kind == event::Kind::kTurnDone) out.push_back("done");
    }
    return out;
  }
  std::vector<event::Event> Results() const {
    std::lock_guard lock(mu_);
    std::vector<event::Event> out;
    for (const auto& e : events_)
      if (e.kind == event::Kind::kToolResult || e.kind == event::Kind::kToolDispatch) out.push_back(e);
    return out;
  }
  bool WaitForTurnDone() {
    std::unique_lock lock(mu_);
    // The predicate scans the whole record, so a turn that finished before the call is still seen.
    // For the same reason a second turn on the same fixture would not be waited for.
    return cv_.wait_for(lock, kTestEventWait, [&] {
      for (const auto& e : events_)
        if (e.kind == event::Kind::kTurnDone) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<event::Event> events_;
};

class PlanTrimmer final : public TurnTrimmer {
 public:
  // The index is noted and the session left alone, so a test checks where the cut would fall and
  // not its effect.
  void StripTurnMessagesAfter(size_t index) override { cut.push_back(index); }
  void StripCancelledVisibleTurnMessagesAfter(size_t) override { ADD_FAILURE() << "a plan turn keeps no user message"; }
  std::vector<size_t> cut;
};

class PlanGoals final : public GoalCommands {
 public:
  void SetPlanMode(bool) override {}
  // The parameter hides the member of the same name, hence this->goal.
  void SetGoalWithResearchMode(std::string_view goal, GoalResearchMode) override { this->goal = goal; }
  void SetGoalStrict(bool on) override { strict = on; }
  std::string CurrentGoal() const override { return goal; }
  std::string goal;
  bool strict = false;
};

// Until the admission is free again: a turn's turn-done event is emitted before its
// delivery ends, and only then may the next turn start without waiting.
bool PlanAdmissionFreed(const TurnAdmission& admission) {
  // The deadline turns an admission that stays busy into a false result, where the test would
  // otherwise hang.
  const auto until = std::chrono::steady_clock::now() + kTestEventWait;
  while (admission.Busy()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The bound session, turns, loop and tasks come from the base, which is destroyed after the
// members here, so the raw pointers handed to plans stay valid for as long as plans exists.
struct PlansFixture : testing::GuardedLoopBed {
  fileutil::testing::TempDir tmp;
  std::shared_ptr<PlanAgentDouble> agent = std::make_shared<PlanAgentDouble>();
  std::shared_ptr<PlanEvents> sink = std::make_shared<PlanEvents>();
  std::shared_ptr<PlanTrimmer> trimmer = std::make_shared<PlanTrimmer>();
  std::shared_ptr<PlanGoals> goals = std::make_shared<PlanGoals>();
  std::vector<std::string> visible;  // the prompts of the visible turns the loop ran
  std::vector<bool> plan_mode;
  std::unique_ptr<ApprovedPlans> plans;
  // Built from tmp, so it has to stay declared after it.
  std::string path = tmp.Join("s.jsonl");

  PlansFixture() {
    WireGuardedLoop(
        sink, agent,
        [this](const Context&, const std::string& prompt, const std::string&, const std::string&,
               const std::string&, bool) {
          // A visible turn ends here with success and leaves just its prompt behind; no model is
          // involved.
          visible.push_back(prompt);
          return Error{};
        },
        path);
    Orchestration collaborators;
    // Execute finds the trimmer through the loop's collaborators and not through its own parts, so
    // it has to be set on the loop.
    collaborators.trimmer = trimmer;
    loop->SetOrchestration(collaborators);

    ApprovedPlans::Parts p;
    p.agent = agent;
    p.sink = sink;
    p.workspace_root = tmp.path();
    // No composer is given, so the host's text is composed by this one.
    p.composition = std::make_shared<SessionComposer>(SessionComposer::Parts{});
    p.bound = bound.get();
    p.turns = turns.get();
    p.loop = loop.get();
    p.goals = goals;
    // Every switch is appended, so an empty vector proves that plan mode was not touched, and one
    // entry that it was switched once.
    p.set_plan_mode = [this](bool on) { plan_mode.push_back(on); };
    plans = std::make_unique<ApprovedPlans>(std::move(p));
  }
  ~PlansFixture() {
    (void)turns->Admission().Close();
    // Waiting in the destructor's body keeps the members alive until running turns have ended,
    // since those turns still write to the sink and to visible.
    turns->Admission().WaitIdle();
    tasks->Wait();
  }
  // Runs Execute as the approving turn does, in a guarded turn of its own.
  Error ExecuteInTurn(const std::string& plan) {
    // Carries the error of Execute out of the turn. The turn itself reports success whatever
    // Execute returned, so its outcome does not mix with the one under test.
    Error got;
    EXPECT_EQ(turns->Admit(
                  [&](const Context& ctx) {
                    got = plans->Execute(ctx, plan);
                    return Error{};
                  },
                  false, false, "plan"),
              kAccepted);
    // Both waits come before got is returned, because the turn's closure writes to it by
    // reference.
    EXPECT_TRUE(sink->WaitForTurnDone());
    EXPECT_TRUE(PlanAdmissionFreed(turns->Admission()));
    return got;
  }
};

provider::Message PlanMessage(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

evidence::TodoItem PlanTodo(std::string content, std::string status) {
  evidence::TodoItem item;
  item.content = std::move(content);
  item.status = std::move(status);
  return item;
}

constexpr std::string_view kTwoStepPlan = "Plan:\n1. Write the parser\n2. Test the parser\n";

// Joins content and status, as in "Test the parser=pending", so one comparison covers text, state
// and order.
std::vector<std::string> Statuses(const std::vector<evidence::TodoItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.content + "=" + item.status);
  return out;
}

TEST(ApprovedPlansOwner, APlansListIsMarkedDoneOnlyWhenTheRunProgressedWithoutKeepingItItself) {
  struct Case {
    std::string name;
    std::string plan;
    bool receipt;
    bool model_keeps_list;
    bool completed;
  };
  const std::vector<Case> cases = {
      {"progress", std::string(kTwoStepPlan), true, false, true},
      {"no progress", std::string(kTwoStepPlan), false, false, false},
      {"the model kept its own list", std::string(kTwoStepPlan), true, true, false},
      {"a plan without a list", "Just do it carefully.", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlansFixture f;
    f.agent->session->Add(PlanMessage("user", "plan it"));
    f.agent->receipt = c.receipt;
    bool marked_while_running = false;
    // Called between the setting and the clearing of the in-flight mark, the one stretch in which
    // the session file can show it.
    f.agent->on_run = [&](const Context&) {
      // The turn starts after the system prompt and the request.
      auto loaded = agent::LoadBranchMeta(f.path);
      marked_while_running = loaded && loaded->meta.in_flight_turn &&
                             loaded->meta.in_flight_turn->start_message_index == 2 &&
                             !loaded->meta.in_flight_turn->preserve_user;
      if (c.model_keeps_list) {
        // Lands at index 2, the first one the search from start 2 looks at. The name alone is
        // compared there, so "{}" will do as arguments.
        provider::Message m = PlanMessage("assistant", "");
        provider::ToolCall call;
        call.id = "call-1";
        call.name = "todo_write";
        call.arguments = "{}";
        m.tool_calls.push_back(call);
        f.agent->session->Add(m);
      }
      return Error{};
    };
    // An Error that holds nothing converts to false, so this expects success.
    EXPECT_FALSE(f.ExecuteInTurn(c.plan));
    EXPECT_TRUE(marked_while_running);
    auto after = agent::LoadBranchMeta(f.path);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->meta.in_flight_turn.has_value());
    ASSERT_EQ(f.agent->composed_.size(), 1u);
    EXPECT_NE(f.agent->composed_[0].find("Plan approved"), std::string::npos);

    const bool listed = c.plan == kTwoStepPlan;
    // The events must come in this order: seeding, completion if there is one, then the end of the
    // turn. A plan without a list leaves "done" alone.
    std::vector<std::string> want;
    if (listed) want.push_back("result todo_write: task list seeded from the approved plan");
    if (c.completed) want.push_back("result todo_write: approved plan finished");
    want.push_back("done");
    EXPECT_EQ(f.sink->Lines(), want);
    ASSERT_EQ(f.agent->seeded.size(), listed ? 1u : 0u);
    if (listed) {
      EXPECT_EQ(Statuses(f.agent->seeded[0]),
                (std::vector<std::string>{"Write the parser=in_progress", "Test the parser=pending"}));
    }
    // The list is replaced on completion alone, so the three rows that do not complete must show
    // no call here.
    ASSERT_EQ(f.agent->replaced.size(), c.completed ? 1u : 0u);
    if (c.completed) {
      EXPECT_EQ(Statuses(f.agent->replaced[0]),
                (std::vector<std::string>{"Write the parser=completed", "Test the parser=completed"}));
    }
  }
}

TEST(ApprovedPlansOwner, APlanTurnTheUserCancelledIsTrimmedAndOneThatFailedIsNot) {
  PlansFixture f;
  f.agent->session->Add(PlanMessage("user", "plan it"));
  // Fails without any cancel request, so the trimmer must stay idle and the error text must come
  // back unchanged.
  f.agent->on_run = [&](const Context&) { return Error::New("model down"); };
  EXPECT_EQ(f.ExecuteInTurn(std::string(kTwoStepPlan)).Text(), "model down");
  EXPECT_TRUE(f.trimmer->cut.empty());

  PlansFixture g;
  g.agent->session->Add(PlanMessage("user", "plan it"));
  g.agent->session->Add(PlanMessage("assistant", "the plan"));
  g.agent->on_run = [&](const Context& ctx) {
    // Cancels the turn from within its own run, so the request is on record and ctx.Err() gives
    // the cancelled error; the trim needs both.
    if (auto cancel = g.turns->Admission().Cancel()) cancel();
    return ctx.Err();
  };
  EXPECT_TRUE(g.ExecuteInTurn(std::string(kTwoStepPlan)).Is(kErrCanceled));
  EXPECT_EQ(g.trimmer->cut, std::vector<size_t>{3});  // after the system prompt, the request and the plan
  // The error returns before the completion step, so the seeded list is not marked done.
  EXPECT_TRUE(g.agent->replaced.empty());

  // Without a runner the plan turn fails in words and nothing is trimmed.
  PlansFixture h;
  h.agent->runs = false;
  EXPECT_EQ(h.ExecuteInTurn(std::string(kTwoStepPlan)).Text(), "controller has no runner");
  // The runner is checked before Run is called, so the agent has received no text.
  EXPECT_TRUE(h.agent->composed_.empty());
}

TEST(ApprovedPlansOwner, PlanExecTurnsTheTaskListIntoAGoalAndAConductorTurn) {
  PlansFixture f;
  f.plans->StartPlanExec("/plan-exec", "/plan-exec");
  EXPECT_EQ(f.sink->Lines(), std::vector<std::string>{"notice: no active plan with todos to execute"});
  EXPECT_TRUE(f.plan_mode.empty());

  // Set directly, since the command reads whatever list the agent holds and does not need a plan
  // to have been executed first.
  f.agent->todos = {PlanTodo("Write the parser", "in_progress"), PlanTodo("Test the parser", "pending")};
  // The manifest and the source file below it give module detection something to find; src/lexer
  // must then turn up in both the notice and the prompt.
  fileutil::testing::WriteFileOrDie(f.tmp.Join("package.json"), "{}");
  std::filesystem::create_directories(f.tmp.Join("src/lexer"));
  fileutil::testing::WriteFileOrDie(f.tmp.Join("src/lexer/lex.ts"), "");
  // The double space checks that the flag is found by splitting into words and not by its
  // position.
  f.plans->StartPlanExec("/plan-exec  --strict", "shown");
  ASSERT_TRUE(f.sink->WaitForTurnDone());
  ASSERT_TRUE(PlanAdmissionFreed(f.turns->Admission()));
  auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[1].starts_with("notice: plan-exec: detected ")) << lines[1];
  EXPECT_NE(lines[1].find("src/lexer"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "notice: plan-exec: dispatching 2 plan steps (strict=true)");
  EXPECT_EQ(lines[3], "done");
  EXPECT_EQ(f.plan_mode, std::vector<bool>{false});
  EXPECT_EQ(f.goals->goal, "execute plan: Write the parser");
  EXPECT_TRUE(f.goals->strict);
  ASSERT_EQ(f.visible.size(), 1u);
  EXPECT_NE(f.visible[0].find("Write the parser"), std::string::npos);
  EXPECT_NE(f.visible[0].find("src/lexer"), std::string::npos);

  // Without a runner the goal is still set, and no turn is admitted.
  PlansFixture g;
  g.agent->runs = false;
  g.agent->todos = {PlanTodo("Only step", "in_progress")};
  g.plans->StartPlanExec("/plan-exec", "/plan-exec");
  // The folder is empty this time and no module notice appears, so the dispatch line stands alone.
  EXPECT_EQ(g.sink->Lines(), std::vector<std::string>{"notice: plan-exec: dispatching 1 plan steps (strict=false)"});
  EXPECT_EQ(g.goals->goal, "execute plan: Only step");
  EXPECT_FALSE(g.goals->strict);
  // The command returned before Admit, so there is no turn to wait for and the admission is free
  // at once.
  EXPECT_FALSE(g.turns->Admission().Busy());
}

}  // namespace
}  // namespace kestrune::control
