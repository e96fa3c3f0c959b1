// The auto-planner alone: a stand-in classifier that records what it was asked and how
// long it may take, a recording sink, and the session's plan mode as a flag.
#include "control/auto_planner.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "event/event.h"
#include "event/sink.h"

namespace kestrune::control {
namespace {

// Answers with whatever the test has set and keeps a record of each call. It has no lock, as the
// planner calls it on the test's own thread.
class PlannerClassifier : public AutoPlanClassifier {
 public:
  Result<PlanJudgement> NeedsPlan(const Context& ctx, std::string_view text, int score) override {
    // Recorded before the failure check, so failed calls show up as well. The score is appended
    // after " @", as in "tidy up the build @1".
    asked.push_back(std::string(text) + " @" + std::to_string(score));
    // Only whether a deadline exists is kept, since its exact time would vary from run to run.
    had_deadline.push_back(ctx.Deadline().has_value());
    if (fail) return Fail(Error::New("model unreachable"));
    return answer;
  }
  PlanJudgement answer;
  bool fail = false;
  std::vector<std::string> asked;
  std::vector<bool> had_deadline;
};

// Keeps the text of notices in order and drops other events.
class PlannerSink : public event::Sink {
 public:
  void Emit(const event::Event& e) override {
    std::lock_guard lock(mu_);
    if (e.kind == event::Kind::kNotice) notices_.push_back(e.text);
  }
  // Returns a copy made under the lock, so a later Emit can't change what the caller is looking
  // at.
  std::vector<std::string> notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> notices_;
};

// Plays the session around the planner. The callbacks from Make hold a pointer to this rig, so it
// must outlive the planners it makes and stay where it is.
struct PlannerRig {
  std::shared_ptr<PlannerClassifier> classifier = std::make_shared<PlannerClassifier>();
  std::shared_ptr<PlannerSink> sink = std::make_shared<PlannerSink>();
  bool planning = false;
  int entered = 0;
  AutoPlanner Make(std::string_view setting, bool with_classifier = true) {
    AutoPlanner::Parts parts;
    parts.sink = sink;
    if (with_classifier) parts.classifier = classifier;
    parts.planning = [this] { return planning; };
    // Sets the flag as a real session would, so that the planner's next look at planning says yes.
    // The counter tells one entry from several.
    parts.enter_plan_mode = [this] {
      entered++;
      planning = true;
    };
    // Built right in the return statement because an AutoPlanner holds a mutex and can't be moved;
    // a named local returned from here wouldn't compile.
    return AutoPlanner(std::move(parts), setting);
  }
};

// Long enough, at 174 characters, to reach a score of 3, where the planner decides without asking.
const std::string kThreePoints = "Please refactor the config handling so that " + std::string(130, 'x');

// Walks one planner through the score bands, then through a yes, a no and a failure from the
// classifier, and ends with a planner that has none.
TEST(AutoPlannerOwner, TheClassifierIsAskedOnlyForBorderlineScoresWithinItsBound) {
  PlannerRig r;
  AutoPlanner planner = r.Make("on");
  EXPECT_EQ(planner.Setting(), "on");
  EXPECT_FALSE(planner.ShouldPlan(Context::Background(), "fix the login page"));  // 0
  EXPECT_TRUE(planner.ShouldPlan(Context::Background(), kThreePoints));          // 3: not asked
  EXPECT_TRUE(r.classifier->asked.empty());

  r.classifier->answer = {true, "cross-file"};
  EXPECT_TRUE(planner.ShouldPlan(Context::Background(), "tidy up the build"));  // 1: asked
  // A single entry proves that the two earlier requests, scored 0 and 3, never reached the
  // classifier.
  EXPECT_EQ(r.classifier->asked, std::vector<std::string>{"tidy up the build @1"});
  EXPECT_EQ(r.classifier->had_deadline, std::vector<bool>{true});
  EXPECT_EQ(r.sink->notices().back(), "auto plan classifier: cross-file");

  r.classifier->answer = {false, "just a tidy"};
  // Same text and score as before, but the opposite answer: within the borderline band the verdict
  // decides.
  EXPECT_FALSE(planner.ShouldPlan(Context::Background(), "tidy up the build"));
  // A failing classifier leaves it to the score: 1 is not enough.
  r.classifier->fail = true;
  EXPECT_FALSE(planner.ShouldPlan(Context::Background(), "tidy up the build"));
  EXPECT_EQ(r.sink->notices().back(), "auto plan classifier failed; falling back to heuristic: model unreachable");

  // Without a classifier the score alone decides.
  AutoPlanner bare = r.Make("on", false);
  // The same result as with a failing classifier: score 1 isn't enough by itself.
  EXPECT_FALSE(bare.ShouldPlan(Context::Background(), "tidy up the build"));
  EXPECT_TRUE(bare.ShouldPlan(Context::Background(), kThreePoints));
}

TEST(AutoPlannerOwner, PlanModeIsEnteredOnceAndNeverWhenOffOrPlanningAlready) {
  PlannerRig r;
  // An unknown setting counts as "off", so the first MaybeAutoPlan must do nothing even for a
  // score of 3.
  AutoPlanner planner = r.Make("bogus");
  EXPECT_EQ(planner.Setting(), "off");
  planner.MaybeAutoPlan(Context::Background(), kThreePoints);
  EXPECT_EQ(r.entered, 0);

  planner.SetSetting("on");
  planner.MaybeAutoPlan(Context::Background(), kThreePoints);
  EXPECT_EQ(r.entered, 1);
  EXPECT_EQ(r.sink->notices().back(), "auto plan: task looks multi-step; drafting a plan first");
  // Planning already (plan mode, or a goal that runs): nothing is scored or asked.
  planner.MaybeAutoPlan(Context::Background(), kThreePoints);
  // A score of 1 would normally be put to the classifier. The empty record below shows that the
  // planning check comes first.
  EXPECT_FALSE(planner.ShouldPlan(Context::Background(), "tidy up the build"));
  EXPECT_EQ(r.entered, 1);
  EXPECT_TRUE(r.classifier->asked.empty());
}

}  // namespace
}  // namespace kestrune::control
