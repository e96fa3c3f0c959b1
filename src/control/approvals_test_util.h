// Helpers of the approval tests: a controller over a real agent, its real permission
// policy and a model service on loopback, and a judge that puts one call through the
// session's gate the way the agent does, answering a prompt with a refusal so that
// "asked" can be told from "runs" and "refused".
#pragma once

#include <future>
#include <string>
#include <vector>

#include "agent/agent_steps.h"
#include "control/approval_gates.h"
#include "control/test_util.h"
#include "permission/policy.h"

namespace kestrune::control::testing {

// A writer tool that only counts its runs.
class PokeTool : public tool::Tool {
 public:
  explicit PokeTool(std::string name = "poke") : name_(std::move(name)) {}
  std::string Description() const override { return "pokes"; }
  tool::ExecuteResult Execute(const Context&, std::string_view) const override {
    runs.fetch_add(1);
    return {"poked", {}};
  }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return R"({"type":"object","properties":{}})"; }
  mutable std::atomic<int> runs{0};

 private:
  std::string name_;
};

struct ApprovalFixture {
  provider::testing::SSEServer server;
  std::shared_ptr<CheckingSink> sink = std::make_shared<CheckingSink>();
  std::shared_ptr<tool::Registry> registry = std::make_shared<tool::Registry>();
  provider::ProviderPtr provider;
  agent::TurnEnginePtr agent;
  std::shared_ptr<Controller> ctl;

  // The model answers with script in order, then "done" for ever.
  explicit ApprovalFixture(permission::Policy policy, ControllerOptions opts = {},
                           std::vector<provider::testing::Reply> script = {},
                           std::shared_ptr<agent::Gate> agent_gate = nullptr) {
    for (auto& reply : script) server.Push(std::move(reply));
    server.PushStream({Answer("done")});
    agent::AgentOptions agent_opts;
    agent_opts.gate = std::move(agent_gate);
    provider = LoopbackProvider(server);
    agent = agent::NewTurnEngine(provider, registry, agent::NewSession("sys"), sink, std::move(agent_opts));
    opts.Runner = agent;
    opts.Executor = agent;
    opts.Sink = sink;
    opts.Policy = std::move(policy);
    auto built = New(std::move(opts));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().Text());
    if (built) ctl = *built;
  }

  size_t Prompts() const { return sink->of(event::Kind::kApprovalRequest).size(); }
  event::Approval LastPrompt() const { return sink->of(event::Kind::kApprovalRequest).back().approval; }

  std::future<agent::GateDecision> CheckAsync(std::string tool, std::string args, bool read_only = false,
                                              Context ctx = Context::Background()) {
    return std::async(std::launch::async, [this, tool, args, read_only, ctx] {
      return agent->gate()->Check(ctx, tool, args, read_only);
    });
  }

  // Waits for the prompt after the first `before` ones; false when none came in time.
  bool WaitPrompt(size_t before) { return sink->WaitFor(event::Kind::kApprovalRequest, before + 1); }

  struct Judged {
    std::string outcome;  // "runs", "refused" or "asked"
    std::string reason;
  };
  // One call through the session's gate; a prompt is answered with a refusal.
  Judged Judge(const std::string& tool, const std::string& args, bool read_only = false) {
    const size_t before = Prompts();
    auto decision = CheckAsync(tool, args, read_only);
    auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
      if (decision.wait_for(1ms) == std::future_status::ready) {
        agent::GateDecision d = decision.get();
        return {d.allowed ? "runs" : "refused", d.reason};
      }
      if (Prompts() > before) {
        EXPECT_TRUE(ctl->Approve(LastPrompt().id, false, false, false));
        decision.wait();
        return {"asked", decision.get().reason};
      }
    }
    ADD_FAILURE() << "the gate neither decided nor asked";
    return {"hung", ""};
  }
};

inline std::string Args(const Json& j) {
  return MustMarshal(j);
}

}  // namespace kestrune::control::testing
