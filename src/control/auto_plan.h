// Auto-plan: whether a request looks like multi-step work that should be planned in
// read-only plan mode first. A keyword heuristic gives a small score; a classifier
// model, when there is one, settles the borderline cases. The planner gate of the
// planner/executor coordinator makes the same judgement for its tasks.
//
//   int score = autoPlanScore("refactor the config loader across the backend");
//   auto gate = NewPlannerGate(NewBillableProviderAutoPlanClassifier(prov, pricing, sink));
//   bool plan_first = gate(task_text);   // for NewCoordinator
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/coordinator.h"
#include "base/context.h"
#include "base/error.h"
#include "event/sink.h"
#include "provider/provider.h"
#include "provider/usage.h"

namespace kestrune::control {

inline constexpr std::chrono::seconds kAutoPlanClassifierTimeout{3};

struct PlanJudgement {
  bool needs_plan = false;
  std::string reason;
};

// A model that judges whether a request needs a plan first; score is the heuristic's.
class AutoPlanClassifier {
 public:
  virtual ~AutoPlanClassifier() = default;
  virtual Result<PlanJudgement> NeedsPlan(const Context& ctx, std::string_view text, int score) = 0;
};

// Asks a model, at temperature 0 and at most 80 output tokens, and counts its usage
// with the session under the usage source "classifier".
class ProviderAutoPlanClassifier final : public AutoPlanClassifier {
 public:
  ProviderAutoPlanClassifier(provider::ProviderPtr prov, std::shared_ptr<const provider::Pricing> pricing,
                             event::SinkPtr sink)
      : prov_(std::move(prov)), pricing_(std::move(pricing)), sink_(std::move(sink)) {}
  Result<PlanJudgement> NeedsPlan(const Context& ctx, std::string_view text, int score) override;

 private:
  provider::ProviderPtr prov_;
  std::shared_ptr<const provider::Pricing> pricing_;
  event::SinkPtr sink_;
};

// Null without a provider; a null sink discards the usage.
std::shared_ptr<ProviderAutoPlanClassifier> NewBillableProviderAutoPlanClassifier(
    provider::ProviderPtr prov, std::shared_ptr<const provider::Pricing> pricing, event::SinkPtr sink);

// Without a classifier, TaskWarrantsPlanner; with one, the classifier settles tasks
// scoring below 3 within 3 seconds, and a task goes to the planner when it fails.
agent::PlanDecision NewPlannerGate(std::shared_ptr<AutoPlanClassifier> classifier,
                                   std::chrono::nanoseconds timeout = kAutoPlanClassifierTimeout);

// "on" for "on" and "ask" (trimmed, any case), else "off".
std::string normalizeAutoPlan(std::string_view value);
// 0 to 7: one point each for several lines, a list, 160 characters, an implementation
// word, a scope word, a document word, and one for several file references. 0 for
// commands, plan-mode turns, host-written turns, short replies and plain questions.
int autoPlanScore(std::string_view text);
// Anything but a command, a plan-mode or host-written turn, a short reply or a plain question.
bool TaskWarrantsPlanner(std::string_view text);
bool isContextDependentShortReply(std::string_view text);
bool isLowRiskQuestion(std::string_view lower);
std::string stripActiveGoalBlock(std::string_view text);
bool containsAny(std::string_view text, const std::vector<std::string_view>& words);
// From the first "{" to the last "}" of the trimmed reply, else the trimmed reply.
std::string extractJSONObject(std::string_view text);

}  // namespace kestrune::control
