// Auto-plan before a visible user turn: a request that scores as multi-step work
// switches the session's plan mode on, so the turn drafts a plan for approval before
// anything is changed. A borderline score asks the classifier, within its time-out;
// a classifier that fails leaves the score to decide.
//
//   AutoPlanner planner({sink, classifier, 3s, planning, enter_plan_mode}, "on");
//   planner.MaybeAutoPlan(ctx, raw);   // before the turn runs
//
// Its lock guards only the setting; the classifier, the sink and the session's two
// functions are called without it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "control/auto_plan.h"
#include "control/collaborators.h"

namespace kestrune::event {
class Sink;
}

namespace kestrune::control {

class AutoPlanner : public AutoPlanCheck {
 public:
  struct Parts {
    std::shared_ptr<event::Sink> sink;  // the notices
    // Null: the score alone decides.
    std::shared_ptr<AutoPlanClassifier> classifier;
    std::chrono::nanoseconds classifier_timeout = std::chrono::seconds(3);
    // Whether the session plans already or pursues a goal; then nothing changes.
    std::function<bool()> planning;
    // Switches the session's plan mode on for the turn about to run.
    std::function<void()> enter_plan_mode;
  };
  AutoPlanner(Parts parts, std::string_view setting);

  // Normalised as the settings give it ("off" for anything unknown).
  void SetSetting(std::string_view value);
  std::string Setting() const;

  bool ShouldPlan(const Context& ctx, std::string_view text);
  // Plan mode on, with a notice, for a multi-step request.
  void MaybeAutoPlan(const Context& ctx, std::string_view raw) override;

 private:
  void notice(std::string text);

  const Parts parts_;
  mutable std::mutex mu_;  // guards setting_
  std::string setting_;
};

}  // namespace kestrune::control
