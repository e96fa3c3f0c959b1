// The planner/executor coordinator: when a planner model is configured, a turn
// first lets the planner write a short plan, then hands the executor agent a
// hand-off message with the user's task, the plan and a summary of its tools. A
// plan that says nothing needs doing ends the turn without the executor; a plan
// decision function may send a request straight to the executor.
//
//   auto c = NewCoordinator(planner, nullptr, pricing, planner_tools, executor, sink,
//                           should_plan, 0.2, planner_options);
//   Error err = c->Run(ctx, input);   // as for an Agent: the controller emits turn_done
//
// The planner is either an Agent over its own session (when it has tools) or the
// planner provider streamed once. Its session lasts across turns until reset.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"

namespace kestrune::agent {

using PlanDecision = std::function<bool(std::string_view input)>;

class Coordinator : public Runner {
 public:
  Error Run(const Context& ctx, std::string_view input) override;

  // A fresh planner session holding only its system prompt.
  void ResetPlannerSession() override;
  void SetReasoningLanguage(std::string_view language) override;
  void SetResponseLanguage(std::string_view language) override;
  void SetPlanMode(bool on) override;
  void SetPlanModeReadOnlyTrustGate(std::shared_ptr<PlanModeReadOnlyTrustGate> gate) override;
  bool LastRunRecoveryAttempted() const override { return last_run_recovery_attempted_.load(); }
  std::pair<std::string, bool> ImageGenerationModel() const override;

  SessionPtr plannerSession() const { return planner_sess_; }
  const AgentPtr& plannerAgent() const { return planner_agent_; }
  const AgentPtr& executor() const { return executor_; }

 private:
  friend std::shared_ptr<Coordinator> NewCoordinator(provider::ProviderPtr, SessionPtr,
                                                     std::shared_ptr<const provider::Pricing>,
                                                     std::shared_ptr<tool::Registry>, AgentPtr,
                                                     event::SinkPtr, PlanDecision, double, AgentOptions);
  Coordinator() = default;

  Result<std::string> plan(const Context& ctx, std::string_view input);
  Result<std::string> planWithTools(const Context& ctx, std::string_view input);
  Result<std::string> planByStreaming(const Context& ctx, std::string_view input);
  Error runExecutor(const Context& ctx, std::string_view text);
  void persistExecutorNoOp(const Context& ctx, std::string_view input, std::string_view plan);
  void emitPhase(const provider::ProviderPtr& prov, std::string_view what, std::string_view source);

  provider::ProviderPtr planner_;
  SessionPtr planner_sess_;
  std::string planner_system_;
  std::shared_ptr<const provider::Pricing> planner_pricing_;
  AgentPtr planner_agent_;
  AgentPtr executor_;
  double temperature_ = 0;
  event::SinkPtr sink_;
  std::atomic<bool> last_run_recovery_attempted_{false};
  PlanDecision should_plan_;
};

std::shared_ptr<Coordinator> NewCoordinator(provider::ProviderPtr planner, SessionPtr planner_session,
                                            std::shared_ptr<const provider::Pricing> planner_pricing,
                                            std::shared_ptr<tool::Registry> planner_tools, AgentPtr executor,
                                            event::SinkPtr sink, PlanDecision should_plan, double temperature,
                                            AgentOptions options);

// The sink the planner agent reports through: its turn_started and turn_done are
// dropped, everything else is forwarded with source "planner" when it has none.
event::SinkPtr plannerSink(event::SinkPtr sink);

// The executor's tool list for the hand-off: counts and a bounded list of names,
// with the MCP tools again on their own; "" without tools.
std::string executorToolHandoffContext(const Agent* executor);
// names joined by ", ", at most limit of them (at least 1), then "... +N more".
std::string boundedToolNames(const std::vector<std::string>& names, int limit);
// Whether a plan says that nothing needs to be done (and asks for no action).
bool isNoOpPlan(std::string_view plan);

}  // namespace kestrune::agent
