// The approvals of a session on their own: the owner is built from a policy, a sink, a
// prompt register and a double of the agent it guards, and every call goes through the
// gate it hands that agent, the way the agent checks a tool call. What the user
// answers is what the gate lets run; a mode switch, a stray answer or a closed
// session never lets through what nobody approved.
#include "control/session_approvals.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "agent/gate.h"
#include "control/approval_gates.h"
#include "control/questions.h"
#include "control/test_util.h"
#include "permission/policy.h"

namespace kestrune::control {
namespace {

// The agent as the approvals see it: it keeps the gates it is handed and the plan
// mode it is told.
class OwnedApprovalsAgent final : public ApprovalAgent {
 public:
  std::shared_ptr<agent::Gate> Gate() override {
    std::lock_guard lock(mu_);
    return gate_;
  }
  void SetGate(std::shared_ptr<agent::Gate> gate) override {
    std::lock_guard lock(mu_);
    gate_ = std::move(gate);
  }
  void SetReadOnlyTrustGate(std::shared_ptr<agent::PlanModeReadOnlyTrustGate> gate) override {
    std::lock_guard lock(mu_);
    trust_ = std::move(gate);
  }
  void SetPlanMode(bool on, bool runner) override {
    std::lock_guard lock(mu_);
    plan_ = on;
    runner_told_ = runner;
  }
  std::shared_ptr<agent::Session> Conversation() override { return nullptr; }

  std::shared_ptr<agent::PlanModeReadOnlyTrustGate> trust() {
    std::lock_guard lock(mu_);
    return trust_;
  }
  std::pair<bool, bool> plan() {
    std::lock_guard lock(mu_);
    return {plan_, runner_told_};
  }

 private:
  std::mutex mu_;
  std::shared_ptr<agent::Gate> gate_;
  std::shared_ptr<agent::PlanModeReadOnlyTrustGate> trust_;
  bool plan_ = false, runner_told_ = false;
};

struct OwnedApprovals {
  std::shared_ptr<testing::CheckingSink> sink = std::make_shared<testing::CheckingSink>();
  std::shared_ptr<OwnedApprovalsAgent> agent = std::make_shared<OwnedApprovalsAgent>();
  std::shared_ptr<GateBypassNote> bypass = std::make_shared<GateBypassNote>();
  std::shared_ptr<SessionApprovals> approvals;
  std::shared_ptr<ForwardingGate> host_gate;
  std::shared_ptr<agent::Gate> gate;

  OwnedApprovals() {
    SessionApprovals::Parts parts;
    parts.policy = permission::New("ask", {}, {}, {});
    // As a host builds a session: headless until someone is there to answer.
    host_gate = NewForwardingGate(NewHeadlessGate(parts.policy));
    parts.gate = host_gate;
    parts.questions = std::make_shared<Questions>();
    parts.sink = sink;
    parts.agent = agent;
    parts.bypass = bypass;
    approvals = SessionApprovals::New(std::move(parts));
    gate = agent->Gate();
  }

  // One call through the agent's gate, on its own thread, as a tool call waits.
  std::future<agent::GateDecision> Check(std::string tool, std::string args = "{}") {
    return std::async(std::launch::async, [g = gate, tool = std::move(tool), args = std::move(args)] {
      return g->Check(Context::Background(), tool, args, false);
    });
  }
  size_t Prompts() const { return sink->of(event::Kind::kApprovalRequest).size(); }
  // Waits for the prompt after the first `before`, and gives its id.
  std::string NextPrompt(size_t before) {
    if (!sink->WaitFor(event::Kind::kApprovalRequest, before + 1)) return "";
    return sink->of(event::Kind::kApprovalRequest).at(before).approval.id;
  }
};

TEST(SessionApprovalsOwner, HandsTheAgentOneGateAndRunsWhatTheUserAnswers) {
  OwnedApprovals f;
  ASSERT_NE(f.gate, nullptr);
  EXPECT_EQ(agent::AsForwardingGate(f.gate), f.host_gate) << "sub-agents must ask whoever the session asks now";

  // Nobody is there yet: a call the policy asks about is refused, not put to no one.
  agent::GateDecision headless = f.Check("poke").get();
  EXPECT_FALSE(headless.allowed);
  EXPECT_EQ(f.Prompts(), 0u);
  agent::GateDecision memory = f.Check("remember", R"({"text":"x"})").get();
  EXPECT_FALSE(memory.allowed);
  EXPECT_EQ(memory.reason, kFreshHumanApprovalRequired);

  f.approvals->enableInteractive();
  EXPECT_NE(f.agent->trust(), nullptr);
  EXPECT_EQ(agent::AsForwardingGate(f.agent->Gate()), agent::AsForwardingGate(f.gate)) << "the same gate";

  struct Row {
    const char* name;
    bool allow;
  };
  for (const Row& row : {Row{"allowed", true}, Row{"denied", false}}) {
    SCOPED_TRACE(row.name);
    const size_t before = f.Prompts();
    auto call = f.Check("poke");
    const std::string id = f.NextPrompt(before);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(f.approvals->hasPending());
    EXPECT_TRUE(f.approvals->approve(id, row.allow, false, false));
    EXPECT_EQ(call.get().allowed, row.allow);
    EXPECT_FALSE(f.approvals->hasPending());
  }
  EXPECT_EQ(f.bypass->Get(), "user denied an approval request");
}

TEST(SessionApprovalsOwner, HostileAnswersAndSwitchesLetNothingUnapprovedRun) {
  // A switch to "yolo" while a prompt waits lets through what yolo allows, and no more.
  {
    OwnedApprovals f;
    f.approvals->enableInteractive();
    auto call = f.Check("poke");
    ASSERT_FALSE(f.NextPrompt(0).empty());
    f.approvals->setMode("yolo");
    EXPECT_TRUE(call.get().allowed);
    EXPECT_FALSE(f.approvals->hasPending());
    EXPECT_EQ(f.approvals->mode(), kModeYolo);
  }
  // The tools only a person may run stay waiting through the switch, and a refusal holds.
  for (const char* mode : {"yolo", "auto", "full-access"}) {
    SCOPED_TRACE(mode);
    OwnedApprovals f;
    f.approvals->enableInteractive();
    auto call = f.Check("remember", R"({"text":"the deploy key is in ~/k"})");
    const std::string id = f.NextPrompt(0);
    ASSERT_FALSE(id.empty());
    f.approvals->setMode(mode);
    EXPECT_TRUE(f.approvals->hasPending());
    EXPECT_TRUE(f.approvals->approve(id, false, true, true));
    EXPECT_FALSE(call.get().allowed);
  }
  // Answers for ids that wait for nothing: none is taken, and none leaves a grant.
  {
    OwnedApprovals f;
    f.approvals->enableInteractive();
    for (const char* id : {"1", "0", "", "-1", "1 ", "approval-1", "999999999999999999999"}) {
      EXPECT_FALSE(f.approvals->approve(id, true, true, true)) << "'" << id << "'";
    }
    auto call = f.Check("poke");
    const std::string id = f.NextPrompt(0);
    ASSERT_FALSE(id.empty());
    EXPECT_FALSE(f.approvals->approve(id + "0", true, true, true));
    EXPECT_TRUE(f.approvals->hasPending()) << "a near id answered the real prompt";
    EXPECT_TRUE(f.approvals->approve(id, false, false, false));
    EXPECT_FALSE(call.get().allowed);
    // A second answer to the same id, now asking for a session grant, changes nothing.
    EXPECT_FALSE(f.approvals->approve(id, true, true, true));
    auto again = f.Check("poke");
    const std::string next = f.NextPrompt(1);
    ASSERT_FALSE(next.empty()) << "the refused call was granted by a stale answer";
    EXPECT_NE(next, id);
    EXPECT_TRUE(f.approvals->approve(next, false, false, false));
    EXPECT_FALSE(again.get().allowed);
  }
  // A closed session: the waiting call ends refused, and an answer after it finds nothing.
  {
    OwnedApprovals f;
    f.approvals->enableInteractive();
    auto call = f.Check("poke");
    const std::string id = f.NextPrompt(0);
    ASSERT_FALSE(id.empty());
    f.approvals->clearAll();
    agent::GateDecision closed = call.get();
    EXPECT_FALSE(closed.allowed);
    EXPECT_FALSE(f.approvals->approve(id, true, true, true));
    EXPECT_EQ(f.bypass->Get(), "approval request remained unresolved");
    // Once the approvals are gone, the gate the agent still holds refuses.
    std::shared_ptr<agent::Gate> held = f.agent->Gate();
    f.approvals.reset();
    agent::GateDecision gone = held->Check(Context::Background(), "poke", "{}", false);
    EXPECT_FALSE(gone.allowed);
    EXPECT_TRUE(gone.err);
  }
}

TEST(SessionApprovalsOwner, PlanModeIsTheOwnersAndReachesTheAgent) {
  OwnedApprovals f;
  EXPECT_FALSE(f.approvals->planMode());
  f.approvals->setPlanMode(true);
  EXPECT_TRUE(f.approvals->planMode());
  f.approvals->planApprovals()->PlanModeChanged(true);
  EXPECT_EQ(f.agent->plan(), std::make_pair(true, true));
  f.approvals->setAgentPlanMode(false, false);
  EXPECT_EQ(f.agent->plan(), std::make_pair(false, false));
  // exit_plan_mode is only a person's to approve, whatever the mode.
  f.approvals->enableInteractive();
  f.approvals->setMode("yolo");
  auto exit = std::async(std::launch::async, [&] {
    return f.approvals->planApprovals()->RequestApprovalWithReason(Context::Background(), "exit_plan_mode", "",
                                                                   "");
  });
  const std::string id = f.NextPrompt(0);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(f.approvals->planApprovals()->HasPending());
  EXPECT_TRUE(f.approvals->approve(id, false, false, false));
  auto answered = exit.get();
  ASSERT_TRUE(answered.has_value());
  EXPECT_FALSE(*answered);
}

// The plan-mode approvals a host's turns ask through, as the host hands them in.
class SwitchListener final : public PlanApprovals {
 public:
  bool HasPending() const override { return false; }
  Result<bool> RequestApprovalWithReason(const Context&, std::string_view, std::string_view,
                                         std::string_view) override {
    return false;
  }
  void PlanModeChanged(bool on) override {
    std::lock_guard lock(mu);
    told.push_back(on);
  }
  void SetPlanAutoApproval(bool) override {}
  std::vector<bool> Told() {
    std::lock_guard lock(mu);
    return told;
  }
  std::mutex mu;
  std::vector<bool> told;
};

// The switch the auto-planner and goal mode use: the owner's flag first, then the
// host's plan-mode approvals are told; entering plan mode for a turn also reaches the
// agent and its runner. Without a listener, or after it was taken away, only the flag
// moves.
TEST(SessionApprovalsOwner, ThePlanModeSwitchTellsTheTurnsApprovalsAndEnteringReachesTheRunner) {
  OwnedApprovals f;
  f.approvals->switchPlanMode(true);
  EXPECT_TRUE(f.approvals->planMode());
  EXPECT_EQ(f.agent->plan(), std::make_pair(false, false));  // nothing told the agent

  auto listener = std::make_shared<SwitchListener>();
  f.approvals->setTurnPlanApprovals(listener);
  f.approvals->switchPlanMode(false);
  EXPECT_FALSE(f.approvals->planMode());
  f.approvals->enterPlanMode();
  EXPECT_TRUE(f.approvals->planMode());
  EXPECT_EQ(listener->Told(), (std::vector<bool>{false, true}));
  EXPECT_EQ(f.agent->plan(), std::make_pair(true, true));

  // The owner's own plan-mode approvals as the listener: a switch reaches the agent
  // and its runner through them.
  f.approvals->setTurnPlanApprovals(f.approvals->planApprovals());
  f.approvals->switchPlanMode(false);
  EXPECT_EQ(f.agent->plan(), std::make_pair(false, true));
  f.approvals->setTurnPlanApprovals(nullptr);
  f.approvals->switchPlanMode(true);
  EXPECT_TRUE(f.approvals->planMode());
  EXPECT_EQ(f.agent->plan(), std::make_pair(false, true));
  EXPECT_EQ(listener->Told().size(), 2u);
}

TEST(SessionApprovalsOwner, QuestionsShareTheLineOfPromptsAndItsIds) {
  OwnedApprovals f;
  f.approvals->enableInteractive();
  event::AskQuestion q;
  q.id = "q";
  q.prompt = "which branch?";
  auto asked = std::async(std::launch::async, [&] { return f.approvals->ask(Context::Background(), {q}); });
  ASSERT_TRUE(f.sink->WaitFor(event::Kind::kAskRequest, 1));
  const std::string ask_id = f.sink->of(event::Kind::kAskRequest).at(0).ask.id;
  EXPECT_TRUE(f.approvals->questionPending());
  // The question's id is no approval's: an approval answer for it is not taken.
  EXPECT_FALSE(f.approvals->approve(ask_id, true, true, true));
  EXPECT_FALSE(f.approvals->answerQuestion(ask_id + "0", {{"q", {"main"}}}));
  EXPECT_TRUE(f.approvals->answerQuestion(ask_id, {{"q", {"main"}}}));
  auto answers = asked.get();
  ASSERT_TRUE(answers.has_value());
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_EQ(answers->at(0).selected, std::vector<std::string>{"main"});

  // The next prompt, an approval, takes the next id of the same counter.
  auto call = f.Check("poke");
  const std::string approval_id = f.NextPrompt(0);
  ASSERT_FALSE(approval_id.empty());
  EXPECT_NE(approval_id, ask_id);
  EXPECT_FALSE(f.approvals->answerQuestion(approval_id, {}));
  EXPECT_TRUE(f.approvals->approve(approval_id, false, false, false));
  EXPECT_FALSE(call.get().allowed);

  // A session that drops its questions ends the waiting ask canceled, not answered.
  f.bypass->Clear();
  auto dropped = std::async(std::launch::async, [&] { return f.approvals->ask(Context::Background(), {q}); });
  ASSERT_TRUE(f.sink->WaitFor(event::Kind::kAskRequest, 2));
  f.approvals->dropQuestions();
  EXPECT_FALSE(dropped.get().has_value());
  EXPECT_FALSE(f.approvals->questionPending());
  EXPECT_EQ(f.bypass->Get(), "user question remained unresolved");
}

}  // namespace
}  // namespace kestrune::control
