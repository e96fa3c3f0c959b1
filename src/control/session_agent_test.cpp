// The session's agent on its own: over a real executor whose model is a service on
// loopback, beside a runner that wraps it as a planning runner does, and with either
// of them missing. Each setting reaches every object that takes it, and a session
// without an executor reads empty and changes nothing.
#include "control/session_agent.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_steps.h"
#include "agent/collaborators.h"
#include "agent/transcript/session.h"
#include "control/test_util.h"
#include "evidence/receipt.h"
#include "provider/openai/sse_server_test.h"
#include "tool/registry.h"

namespace kestrune::control {
namespace {

// A runner that is not the executor: it records what it is told, and says it
// recovered from a failed round.
class RecordingRunner final : public agent::Runner {
 public:
  Error Run(const Context&, std::string_view input) override {
    note("run " + std::string(input));
    return {};
  }
  void SetReasoningLanguage(std::string_view language) override { note("reasoning " + std::string(language)); }
  void SetResponseLanguage(std::string_view language) override { note("response " + std::string(language)); }
  void SetPlanMode(bool on) override { note(on ? "plan on" : "plan off"); }
  void SetPlanModeReadOnlyTrustGate(std::shared_ptr<agent::PlanModeReadOnlyTrustGate> gate) override {
    note(gate ? "trust gate" : "no trust gate");
  }
  void ResetPlannerSession() override { note("reset"); }
  bool LastRunRecoveryAttempted() const override { return true; }
  std::pair<std::string, bool> ImageGenerationModel() const override { return {"painter", true}; }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class NoTrust final : public agent::PlanModeReadOnlyTrustGate {
 public:
  agent::GateDecision CheckPlanModeReadOnlyTrust(const Context&, const agent::PlanModeReadOnlyTrustRequest&) override {
    return {};
  }
};

struct RealExecutor {
  provider::testing::SSEServer server;
  agent::TurnEnginePtr engine = agent::NewTurnEngine(testing::LoopbackProvider(server),
                                                     std::make_shared<tool::Registry>(), agent::NewSession("sys"),
                                                     std::make_shared<testing::CheckingSink>(), {});
};

using Calls = std::vector<std::string>;

SessionAgent::Parts Agent(std::shared_ptr<agent::Runner> runner, std::shared_ptr<agent::Executor> executor) {
  SessionAgent::Parts parts;
  parts.runner = std::move(runner);
  parts.executor = std::move(executor);
  return parts;
}

TEST(SessionAgent, ASettingReachesARunnerBesideTheExecutorAndTheExecutorItself) {
  RealExecutor real;
  auto runner = std::make_shared<RecordingRunner>();
  SessionAgent beside(Agent(runner, real.engine));
  beside.SetResponseLanguage("zh");
  beside.SetReasoningLanguage("en");
  EXPECT_EQ(real.engine->ResponseLanguage(), "zh");
  EXPECT_EQ(real.engine->ReasoningLanguage(), "en");
  beside.SetPlanMode(true, /*runner=*/false);
  EXPECT_TRUE(real.engine->PlanMode());
  beside.SetPlanMode(false, /*runner=*/true);
  EXPECT_FALSE(real.engine->PlanMode());
  auto trust = std::make_shared<NoTrust>();
  beside.SetReadOnlyTrustGate(trust);
  EXPECT_EQ(real.engine->planModeReadOnlyTrust(), trust);
  EXPECT_EQ(runner->calls(), (Calls{"response zh", "reasoning en", "plan off", "trust gate"}));
  // What a turn reports comes from the runner when there is one.
  EXPECT_TRUE(beside.LastRunRecoveryAttempted());
  EXPECT_EQ(beside.ImageGenerationModel(), (std::pair<std::string, bool>{"painter", true}));

  // The executor as its own runner is told, and answers for itself.
  SessionAgent alone(Agent(real.engine, real.engine));
  alone.SetResponseLanguage("en");
  EXPECT_EQ(real.engine->ResponseLanguage(), "en");
  EXPECT_FALSE(alone.LastRunRecoveryAttempted());
  EXPECT_EQ(alone.Session(), real.engine->Session());
  EXPECT_TRUE(alone.Converses());
  EXPECT_TRUE(alone.Runs());
}

TEST(SessionAgent, WithoutAnExecutorEveryReadIsEmptyAndNoChangeReachesAnything) {
  auto runner = std::make_shared<RecordingRunner>();
  for (bool with_runner : {true, false}) {
    SCOPED_TRACE(with_runner ? "a runner alone" : "nothing");
    SessionAgent agent(Agent(with_runner ? runner : nullptr, nullptr));
    EXPECT_FALSE(agent.Converses());
    EXPECT_EQ(agent.Runs(), with_runner);
    EXPECT_EQ(agent.Session(), nullptr);
    EXPECT_EQ(agent.Conversation(), nullptr);
    EXPECT_TRUE(agent.History().empty());
    EXPECT_TRUE(agent.Transcript().empty());
    EXPECT_TRUE(agent.Todos().empty());
    EXPECT_EQ(agent.ReadinessFailure(), "");
    EXPECT_EQ(agent.ContextFigures(), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_EQ(agent.SessionCache(), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_EQ(agent.LastUsage(), nullptr);
    EXPECT_EQ(agent.CompactRatio(), 0);
    EXPECT_EQ(agent.Tools(), nullptr);
    EXPECT_EQ(agent.Gate(), nullptr);
    EXPECT_FALSE(agent.Steer("also the tests"));
    EXPECT_TRUE(agent.SteerConsumed());
    EXPECT_FALSE(agent.LastRunCompletedTodoPlan());
    EXPECT_FALSE(agent.HasTodoProgressReceipt());
    EXPECT_FALSE(agent.MemoryCompilerOn());
    EXPECT_EQ(agent.LastRunRecoveryAttempted(), with_runner);
    EXPECT_FALSE(agent.CompactNow(Context::Background(), "keep the notes"));
    auto pruned = agent.PruneStaleToolResults();
    ASSERT_TRUE(pruned.has_value());
    EXPECT_EQ(pruned->results, 0);
    evidence::TodoItem step;
    step.content = "a step";
    agent.SeedTodos({step});
    agent.ReplaceTodos({step});
    EXPECT_TRUE(agent.Todos().empty());
  }
  // The runner alone was told nothing it does not take.
  EXPECT_TRUE(runner->calls().empty());
}

}  // namespace
}  // namespace kestrune::control
