/*
 * Checks the request heuristics on their own, then the classifier over a loopback model server,
 * then the controller's auto-plan and the planner gate built on both. The score table fixes the
 * numbers the later tests lean on: "fix the login page" is 0, "tidy up the build" is 1 and the
 * long refactor request is 3. The server's request count is how these tests prove that the model
 * was or wasn't asked. Replies are queued before the call that uses them.
 */
#include "control/auto_plan.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "control/auto_planner.h"
#include "control/compose.h"
#include "control/test_util.h"

namespace kestrune::control {
namespace {

using provider::testing::Data;
using provider::testing::Reply;
using provider::testing::SSEServer;
using testing::Answer;

// Fixes the score of each request shape. Rows come in contrasting pairs: text inside an
// active-goal block doesn't count, so the block followed by "ok" gives 0 while one followed by
// "implement the backend" gives 2. That same request behind the plan-mode prefix gives 0.
TEST(AutoPlanScore, Table) {
  // The opening is 44 characters, so the whole is 174. The assertion below keeps an edit of the
  // wording from taking it under 160 unnoticed.
  const std::string long_line = "Please refactor the config handling so that " + std::string(130, 'x');
  ASSERT_GE(strings::RuneCount(long_line), 160u);
  struct Case {
    std::string text;
    int want;
  } cases[] = {
      {"2", 0},
      {"choose option B", 0},
      {"选第2个", 0},
      {"继续吧", 0},
      {"ok", 0},
      {"  OK  ", 0},
      {"continue with it", 0},
      {"/plan something big across the backend", 0},
      {"fix the login page", 0},
      {"what does the config loader do?", 0},
      {"what's the api here", 0},
      {"How should I refactor the api?", 2},  // a question with an implementation word is scored
      {long_line, 3},
      {"please look at @a.go and @b.go", 1},
      {"compare a.go b.go c.go d.go for me", 0},  // a question opening
      {"check a.go b.go c.go d.go @x @y", 1},     // one point for references, however many
      {"tidy up the build", 1},                   // "ui" inside "build"
      {"speed up rapid startup", 1},              // "api" inside "rapid"
      {"line one\nline two\nline three", 1},
      {"do this:\n- one\n- two", 0},  // "do " opens a question
      {"steps:\n- one\n- two", 2},
      {"write the prd", 1},
      {"<active-goal>\nimplement everything across the backend\n</active-goal>\nok", 0},
      {"<active-goal>\nship it\n</active-goal>\nimplement the backend", 2},
      {std::string(kPlanModePrefix) + "\n\nimplement the backend", 0},
  };
  // The text is printed on a mismatch, since the rows have no names; the remaining rows still run.
  for (const auto& c : cases) EXPECT_EQ(autoPlanScore(c.text), c.want) << c.text;
}

// Covers the helpers behind the score one by one, so that a wrong number in the table can be
// traced to the step that caused it.
TEST(AutoPlan, ShortRepliesQuestionsAndSettings) {
  for (std::string_view s :
       {"2", "b.", "choose option B", "选择方案二", "用第3个", "继续吧", "go ahead now", "好的"})
    EXPECT_TRUE(isContextDependentShortReply(s)) << s;
  // A short reply must be the whole message: a second line, or real work after "continue", makes
  // it a request in its own right.
  for (std::string_view s :
       {"", "ok\nthen", "continue and fix the tests", "continue with the whole migration plan"})
    EXPECT_FALSE(isContextDependentShortReply(s)) << s;
  // Opening like a question isn't enough: "refactor" in the second text takes away the low risk.
  // The third opens with "please" and isn't taken for a question.
  EXPECT_TRUE(isLowRiskQuestion("how does it work"));
  EXPECT_FALSE(isLowRiskQuestion("how do i refactor it"));
  EXPECT_FALSE(isLowRiskQuestion("please explain"));
  // Case and outer spaces are ignored and "ask" counts as "on". Empty or unknown values such as
  // "auto" give "off".
  EXPECT_EQ(normalizeAutoPlan("ON"), "on");
  EXPECT_EQ(normalizeAutoPlan(" Ask "), "on");
  EXPECT_EQ(normalizeAutoPlan(""), "off");
  EXPECT_EQ(normalizeAutoPlan("auto"), "off");
  // This block has only spaces after it and comes back unchanged, spaces included.
  EXPECT_EQ(stripActiveGoalBlock("<active-goal>g</active-goal>  "), "<active-goal>g</active-goal>  ");
  EXPECT_EQ(extractJSONObject(" Sure: {\"a\":1} done "), "{\"a\":1}");
  // With the closing brace before the opening one there is no object to cut out, so the trimmed
  // text is returned and the JSON parser is left to reject it.
  EXPECT_EQ(extractJSONObject(" } { "), "} {");
  // This text scores 0 in the table above and still warrants the planner: the two checks are
  // separate, and the planner's lets more through.
  EXPECT_TRUE(TaskWarrantsPlanner("fix the login page"));
  EXPECT_FALSE(TaskWarrantsPlanner("what is this"));
  EXPECT_FALSE(TaskWarrantsPlanner("ok"));
}

// A classifier whose model is a service on loopback.
struct ClassifierFixture {
  // Declared first and so destroyed last, after the fixture has let go of the classifier that
  // talks to it.
  SSEServer server;
  std::shared_ptr<testing::CheckingSink> sink = std::make_shared<testing::CheckingSink>();
  std::shared_ptr<ProviderAutoPlanClassifier> classifier;
  ClassifierFixture() {
    // The "$" is the currency that the tests look for on the usage event.
    auto pricing = std::make_shared<const provider::Pricing>(provider::Pricing{0, 1, 2, "$"});
    classifier = NewBillableProviderAutoPlanClassifier(testing::LoopbackProvider(server), pricing, sink);
  }
  // Builds one streamed answer as three events: the text, then an empty delta with the finish
  // reason and usage, then the end marker. The total of 7 is above zero, which NeedsPlan requires
  // before it emits a usage event.
  std::string Reply(std::string_view text) {
    return Data(MustMarshal(Json{{"choices", Json::array({Json{{"delta", Json{{"content", text}}}}})}})) +
           Data(MustMarshal(
               Json{{"choices", Json::array({Json{{"delta", Json::object()}, {"finish_reason", "stop"}}})},
                    {"usage", Json{{"prompt_tokens", 5}, {"completion_tokens", 2}, {"total_tokens", 7}}}})) +
           "data: [DONE]\n\n";
  }
};

// Runs good and bad replies through the whole path from HTTP stream to judgement, then looks at
// the request that was sent.
TEST(ProviderAutoPlanClassifier, Replies) {
  struct Case {
    std::string reply;
    bool ok, needs;
    // The exact reason when ok is true; otherwise only the start of the error text, since what
    // follows can come from the JSON parser.
    std::string reason_or_error;
  } cases[] = {
      {R"({"needs_plan":true,"reason":" multi-step "})", true, true, "multi-step"},
      {"Sure. {\"needs_plan\":false,\"reason\":\"simple\"} Hope that helps.", true, false, "simple"},
      {"true", false, false, "decode classifier response: "},
      {R"({"reason":"x"})", false, false, "decode classifier response: missing needs_plan"},
      {"no json here", false, false, "decode classifier response: "},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each reply, so the usage count below starts from zero.
    ClassifierFixture f;
    f.server.PushStream({f.Reply(c.reply)});
    auto got = f.classifier->NeedsPlan(Context::Background(), "refactor it", 2);
    ASSERT_EQ(got.has_value(), c.ok) << c.reply;
    if (c.ok) {
      EXPECT_EQ(got->needs_plan, c.needs);
      EXPECT_EQ(got->reason, c.reason_or_error);
    } else {
      EXPECT_TRUE(got.error().Text().starts_with(c.reason_or_error)) << got.error().Text();
    }
    auto usage = f.sink->of(event::Kind::kUsage);
    // Holds for the undecodable replies too: usage is emitted before decoding.
    ASSERT_EQ(usage.size(), 1u) << c.reply;
    EXPECT_EQ(usage[0].usage_source, "classifier");
    EXPECT_EQ(usage[0].pricing->currency, "$");
  }
  ClassifierFixture f;
  f.server.PushStream({f.Reply(R"({"needs_plan":true})")});
  // Also shows that a reply without a reason is accepted.
  ASSERT_TRUE(f.classifier->NeedsPlan(Context::Background(), "do it", 1));
  Json body = *ParseJson(f.server.received().back().body);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // Pins the length of the system prompt in bytes. An edit that changes the length of
  // kClassifierPrompt must change this number as well.
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().size(), 460u);
  EXPECT_EQ(body["messages"][1]["content"], "heuristic_score=1\n\nUSER_REQUEST:\ndo it");
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["max_tokens"], 80);
  // The classifier only judges, so its request offers the model no tools.
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(NewBillableProviderAutoPlanClassifier(nullptr, nullptr, nullptr), nullptr);
}

// The controller's check: the classifier is asked only for scores 1 and 2, within
// its bound, and nothing is scored in plan mode or while a goal runs.
TEST(MaybeAutoPlan, ClassifierOnlyForBorderlineScores) {
  ClassifierFixture c;
  // The only reply queued for the whole test, matching the single request that the counts below
  // allow.
  c.server.PushStream({c.Reply(R"({"needs_plan":true,"reason":"cross-file"})")});
  ControllerOptions opts;
  opts.AutoPlan = "on";
  opts.Classifier = c.classifier;
  testing::Fixture f(std::move(opts));
  const std::string three = "Please refactor the config handling so that " + std::string(130, 'x');
  EXPECT_FALSE(f.ctl->Planner()->ShouldPlan(Context::Background(), "fix the login page"));  // 0: not asked
  EXPECT_EQ(c.server.count(), 0u);
  EXPECT_TRUE(f.ctl->Planner()->ShouldPlan(Context::Background(), three));  // 3: planned without asking
  EXPECT_EQ(c.server.count(), 0u);
  EXPECT_TRUE(
      f.ctl->Planner()->ShouldPlan(Context::Background(), "tidy up the build"));  // 1: asked, says yes
  EXPECT_EQ(c.server.count(), 1u);
  EXPECT_EQ(testing::NoticeTexts(*f.sink).back(), "auto plan classifier: cross-file");

  // Unlike ShouldPlan, which only answers, this call switches the mode, and both the controller
  // and the agent must show it.
  f.ctl->Planner()->MaybeAutoPlan(Context::Background(), three);
  EXPECT_TRUE(f.ctl->PlanMode());
  EXPECT_TRUE(f.agent->PlanMode());
  EXPECT_EQ(testing::NoticeTexts(*f.sink).back(), "auto plan: task looks multi-step; drafting a plan first");
  EXPECT_FALSE(f.ctl->Planner()->ShouldPlan(Context::Background(), "tidy up the build"));  // already planning
  // Plan mode goes off first, so the goal alone is what holds back the request in the next check.
  f.ctl->SetPlanMode(false);
  f.ctl->SetGoal("ship the release");
  EXPECT_FALSE(f.ctl->Planner()->ShouldPlan(Context::Background(), three));
  EXPECT_EQ(c.server.count(), 1u);
}

// Fails the classifier in two ways, by a stream that stalls until the time-out and by a 400
// response. In both cases the score decides and the user gets a notice.
TEST(MaybeAutoPlan, FallsBackToTheHeuristic) {
  for (bool stall : {false, true}) {
    ClassifierFixture c;
    if (stall) {
      c.server.PushStream({}, Reply::End::kStall);
    } else {
      c.server.Push(Reply{400, "application/json", "{}", {}, Reply::End::kFinish, {}});
    }
    ControllerOptions opts;
    opts.AutoPlan = "ask";
    opts.Classifier = c.classifier;
    // Short, so that the stalled run ends soon; with the default bound it would wait for seconds.
    opts.AutoPlanClassifierTimeout = std::chrono::milliseconds(50);
    testing::Fixture f(std::move(opts));
    EXPECT_FALSE(f.ctl->Planner()->ShouldPlan(Context::Background(), "tidy up the build")) << stall;  // 1 < 2
    EXPECT_TRUE(f.ctl->Planner()->ShouldPlan(Context::Background(), "implement it across the backend"))
        << stall;
    auto notices = testing::NoticeTexts(*f.sink);
    ASSERT_FALSE(notices.empty());
    EXPECT_TRUE(notices.back().starts_with("auto plan classifier failed; falling back to heuristic: "))
        << notices.back();
  }
  // No setting is given, so auto-plan is off and the request that was planned above is left alone.
  testing::Fixture off;
  EXPECT_FALSE(off.ctl->Planner()->ShouldPlan(Context::Background(), "implement it across the backend"));
}

// The gate differs from the controller's check in two ways: it asks even at score 0, and a failed
// classifier means yes instead of falling back to the score.
TEST(PlannerGate, ClassifierBelowThreeAndFailureSendsToPlanner) {
  auto plain = NewPlannerGate(nullptr);
  EXPECT_TRUE(plain("fix the login page"));
  EXPECT_FALSE(plain("ok"));
  ClassifierFixture c;
  // Used in order: the first call gets a clear no, the second a failure. The same task therefore
  // gives false and then true.
  c.server.PushStream({c.Reply(R"({"needs_plan":false})")});
  c.server.Push(Reply{400, "application/json", "{}", {}, Reply::End::kFinish, {}});
  auto gate = NewPlannerGate(c.classifier);
  EXPECT_FALSE(gate("fix the login page"));  // score 0, yet asked: no
  EXPECT_EQ(c.server.count(), 1u);
  EXPECT_TRUE(gate("fix the login page"));  // the classifier fails: to the planner
  EXPECT_EQ(c.server.count(), 2u);
  EXPECT_TRUE(gate("Please refactor the config handling so that " + std::string(130, 'x')));  // 3: not asked
  // Refused by TaskWarrantsPlanner before any scoring, so the count stays at 2.
  EXPECT_FALSE(gate("what is this"));
  EXPECT_EQ(c.server.count(), 2u);
}

}  // namespace
}  // namespace kestrune::control

namespace kestrune::control {
namespace {

// The check as a visible turn meets it: the turn of a multi-step request runs in plan
// mode, and the model is told so.
TEST(MaybeAutoPlan, VisibleTurnRunsInPlanMode) {
  ControllerOptions opts;
  // No classifier is set, so the score alone has to carry this request.
  opts.AutoPlan = "on";
  testing::Fixture f(std::move(opts));
  Orchestration parts;
  parts.auto_plan = f.ctl->Planner();
  // Must come before Submit: this hands the planner to the controller as the check that a turn
  // runs first.
  f.ctl->SetOrchestration(parts);
  f.ctl->Submit("implement retries across the backend and the config loader");
  // The turn runs apart from Submit, so the test waits for its end and for idleness before it
  // reads any state.
  ASSERT_TRUE(f.sink->WaitFor(event::Kind::kTurnDone, 1));
  ASSERT_TRUE(f.WaitIdle());
  EXPECT_TRUE(f.ctl->PlanMode());
  auto notices = testing::NoticeTexts(*f.sink);
  EXPECT_NE(
      std::find(notices.begin(), notices.end(), "auto plan: task looks multi-step; drafting a plan first"),
      notices.end());
  ASSERT_GE(f.server.count(), 1u);
  // The first request of the turn already mentions plan mode, which shows the switch was made
  // before that request was built.
  EXPECT_NE(f.server.received()[0].body.find("Plan mode"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::control
