// The session's auto-plan check before a visible user turn: a request that scores
// as multi-step work switches plan mode on, so the turn drafts a plan for approval
// before anything is changed.
#include "base/log.h"
#include "control/auto_planner.h"
#include "control/goal_mode.h"
#include "event/event.h"
#include "event/sink.h"

namespace kestrune::control {

AutoPlanner::AutoPlanner(Parts parts, std::string_view setting)
    : parts_(std::move(parts)), setting_(normalizeAutoPlan(setting)) {}

void AutoPlanner::SetSetting(std::string_view value) {
  std::string v = normalizeAutoPlan(value);
  std::lock_guard lock(mu_);
  setting_ = std::move(v);
}

std::string AutoPlanner::Setting() const {
  std::lock_guard lock(mu_);
  return setting_;
}

void AutoPlanner::notice(std::string text) {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::Level::kInfo;
  e.text = std::move(text);
  parts_.sink->Emit(e);
}

bool AutoPlanner::ShouldPlan(const Context& ctx, std::string_view text) {
  if (Setting() == "off" || (parts_.planning && parts_.planning())) return false;
  const int score = autoPlanScore(text);
  if (score == 0) return false;
  const auto& classifier = parts_.classifier;
  if (classifier && score <= 2) {
    auto bounded = WithTimeout(ctx, parts_.classifier_timeout);
    auto judged = classifier->NeedsPlan(bounded.ctx, text, score);
    bounded.cancel();
    if (judged) {
      if (judged->needs_plan && !judged->reason.empty()) notice("auto plan classifier: " + judged->reason);
      return judged->needs_plan;
    }
    notice("auto plan classifier failed; falling back to heuristic: " + judged.error().Text());
  }
  return score >= 2;
}

void AutoPlanner::MaybeAutoPlan(const Context& ctx, std::string_view raw) {
  if (!ShouldPlan(ctx, raw)) return;
  if (parts_.enter_plan_mode) parts_.enter_plan_mode();
  notice("auto plan: task looks multi-step; drafting a plan first");
}

}  // namespace kestrune::control
