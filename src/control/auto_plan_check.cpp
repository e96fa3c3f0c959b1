// The controller's auto-plan check before a visible user turn: a request that scores
// as multi-step work switches plan mode on, so the turn drafts a plan for approval
// before anything is changed.
#include "base/log.h"
#include "control/auto_plan.h"
#include "control/controller.h"
#include "control/goal_mode.h"
#include "event/event.h"

namespace kestrune::control {
namespace {

class ControllerAutoPlan final : public AutoPlanCheck {
 public:
  explicit ControllerAutoPlan(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  void MaybeAutoPlan(const Context& ctx, std::string_view raw) override {
    if (auto c = c_.lock()) c->maybeAutoPlan(ctx, raw);
  }

 private:
  std::weak_ptr<Controller> c_;
};

}  // namespace

std::shared_ptr<AutoPlanCheck> Controller::autoPlanCheck() {
  return std::make_shared<ControllerAutoPlan>(self_);
}

bool Controller::shouldAutoPlan(const Context& ctx, std::string_view text) {
  std::string setting;
  std::shared_ptr<AutoPlanClassifier> classifier;
  bool plan_mode;
  {
    std::lock_guard lock(mu_);
    setting = auto_plan_;
    classifier = classifier_;
    plan_mode = plan_mode_;
  }
  if (setting == "off" || plan_mode || goalMode().Active()) return false;
  const int score = autoPlanScore(text);
  if (score == 0) return false;
  if (classifier && score <= 2) {
    auto bounded = WithTimeout(ctx, classifier_timeout_);
    auto judged = classifier->NeedsPlan(bounded.ctx, text, score);
    bounded.cancel();
    if (judged) {
      if (judged->needs_plan && !judged->reason.empty())
        emitNotice(event::Level::kInfo, "auto plan classifier: " + judged->reason);
      return judged->needs_plan;
    }
    emitNotice(event::Level::kInfo,
               "auto plan classifier failed; falling back to heuristic: " + judged.error().Text());
  }
  return score >= 2;
}

void Controller::maybeAutoPlan(const Context& ctx, std::string_view raw) {
  if (!shouldAutoPlan(ctx, raw)) return;
  SetPlanMode(true);
  setAgentPlanMode(true, true);
  emitNotice(event::Level::kInfo, "auto plan: task looks multi-step; drafting a plan first");
}

}  // namespace kestrune::control
