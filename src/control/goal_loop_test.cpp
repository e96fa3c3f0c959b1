// Goal mode inside a controller: continuation turns against a scripted model service
// on loopback driving a real executor agent, the closing of the todo list, cancelling,
// a provider failure, and the state file beside the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/format.h"
#include "control/goal_test_util.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::control::testing {
namespace {

using evidence::TodoItem;

// Text that marks the two kinds of follow-up turn, a plain continuation and a refused claim of
// completion; the tests look for it in what each request sent.
constexpr std::string_view kContinue = "Continue pursuing the active goal.";
constexpr std::string_view kIssues = "Goal signaled complete but issues remain:";

TEST(GoalLoop, ContinuesUntilCompleteAndClosesTheTodos) {
  GoalFixture f({Said("looked around\n[goal:continue]"), Said("finished\n[goal:complete]"),
                 Said("really finished\n[goal:complete]")});
  f.ctl->SetGoal("ship the parser");
  f.agent->ReplaceTodoState({{"write parser", "in_progress", "", 0}, {"tests", "completed", "", 0}});
  ASSERT_FALSE(f.ctl->RunTurn(Context::Background(), "start"));

  // One entry per request. The third is true here as well because a request repeats the
  // conversation before it, so the continuation text of turn two is still in it.
  EXPECT_EQ(f.Sent(kContinue), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(f.Sent(kIssues), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(NoticeTexts(*f.sink),
            (std::vector<std::string>{
                "goal intercept: incomplete todos remain (override with a second [goal:complete])",
                "goal complete"}));
  // Completion empties the goal text but keeps the status, whereas a cancelled goal keeps its
  // text.
  EXPECT_EQ(f.ctl->GoalStatus(), "complete");
  EXPECT_EQ(f.ctl->Goal(), "");

  const std::string closed =
      R"({"todos":[{"content":"write parser","status":"completed"},{"content":"tests","status":"completed"}]})";
  auto dispatched = f.sink->of(event::Kind::kToolDispatch);
  ASSERT_FALSE(dispatched.empty());
  EXPECT_EQ(dispatched.back().tool.id, "goal-final");
  EXPECT_EQ(dispatched.back().tool.name, "todo_write");
  EXPECT_EQ(dispatched.back().tool.args, closed);
  EXPECT_TRUE(dispatched.back().tool.read_only);
  EXPECT_EQ(f.sink->of(event::Kind::kToolResult).back().tool.output, "goal completed");
  for (const auto& t : f.agent->CanonicalTodoState()) EXPECT_EQ(t.status, "completed") << t.content;
  // The goal key is gone once the goal is complete; turns counts all three answers, including the
  // one whose claim was held back.
  EXPECT_EQ(f.State(),
            R"({"status":"complete","turns":3,"todos":[{"content":"write parser","status":"completed"},)"
            R"({"content":"tests","status":"completed"}]})");
}

// The marker in an answer means nothing unless a goal is set: one request goes out, and no state
// is written although the fixture binds a session by default.
TEST(GoalLoop, WithoutAGoalNothingContinues) {
  GoalFixture f({Said("hello\n[goal:continue]")});
  ASSERT_FALSE(f.ctl->RunTurn(Context::Background(), "hi"));
  EXPECT_EQ(f.server.count(), 1u);
  EXPECT_EQ(f.ctl->GoalStatus(), "stopped");
  EXPECT_EQ(f.State(), "");
}

// The second answer stalls, so the cancel lands inside a continuation turn. The turn in flight is
// not counted, which leaves turns at 1.
TEST(GoalLoop, CancelStopsTheGoal) {
  provider::testing::Reply stalled;
  stalled.end = provider::testing::Reply::End::kStall;
  GoalFixture f({Said("[goal:continue]"), stalled});
  f.ctl->SetGoal("ship the parser");
  Error err;
  std::thread turn([&] { err = f.ctl->RunTurn(Context::Background(), "start"); });
  // Waiting for the second request makes sure the first turn has been evaluated before the cancel.
  // The bound lets the test go on to cancel and join even if that request never comes.
  auto until = std::chrono::steady_clock::now() + kBound;
  while (f.server.count() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  f.ctl->Cancel();
  // The turn's thread writes err, so it may be read only after the join.
  turn.join();
  EXPECT_TRUE(err.Is(kErrCanceled)) << err.Text();
  EXPECT_EQ(f.ctl->GoalStatus(), "stopped");
  EXPECT_EQ(f.ctl->Goal(), "ship the parser");
  EXPECT_EQ(f.State(), R"({"goal":"ship the parser","status":"stopped","turns":1})");

  // Set again, the goal runs afresh; cancelling an idle controller stops it too.
  f.ctl->SetGoal("ship the parser");
  EXPECT_EQ(f.ctl->GoalStatus(), "running");
  f.ctl->Cancel();
  EXPECT_EQ(f.ctl->GoalStatus(), "stopped");
}

TEST(GoalLoop, AProviderErrorLeavesTheGoalRunning) {
  GoalFixture f({Said("[goal:continue]"), Refused(), Said("[goal:complete]")});
  f.ctl->SetGoal("ship the parser");
  Error err = f.ctl->RunTurn(Context::Background(), "start");
  EXPECT_TRUE(err);
  EXPECT_EQ(f.ctl->GoalStatus(), "running");
  EXPECT_EQ(f.ctl->goalMode().Snapshot().turns, 1);  // the failed turn is not counted
  // The next turn the user starts is evaluated as usual.
  ASSERT_FALSE(f.ctl->RunTurn(Context::Background(), "try again"));
  EXPECT_EQ(f.ctl->GoalStatus(), "complete");
  EXPECT_EQ(f.server.count(), 3u);
}

TEST(GoalLoop, TheGoalCommandRunsAStrictGoal) {
  GoalFixture f({Said("[goal:complete]")});
  f.ctl->Submit("/goal --strict ship the parser");
  // Submit does not hand back the turn's result, so the checks wait for the event that ends it.
  ASSERT_TRUE(f.sink->WaitFor(event::Kind::kTurnDone, 1));
  EXPECT_EQ(f.Sent("The agent signaled goal completion and all tasks are marked done."),
            (std::vector<bool>{false, true}));
  EXPECT_EQ(f.ctl->GoalStatus(), "complete");
  EXPECT_EQ(f.State(), R"({"status":"complete","turns":2,"strict":true})");
}

// Composition stands in for the real one: it shows the goal as the read-only view
// gives it, and judges which goals are research goals.
struct GoalComposer : InputComposer, TurnComposer, ResearchGoalJudge {
  TurnComposer* Turns() override { return this; }
  const ResearchGoalJudge* GoalJudge() const override { return this; }
  ResolvedRefs ResolveRefs(const Context&, std::string_view) override { return {}; }
  ResolvedRefs ResolveScopedRefs(const Context&, std::string_view) override { return {}; }
  std::string Compose(std::string_view text) override { return ComposeSynthetic(text); }
  std::string ComposeTurn(std::string_view prompt, std::string_view, bool) override {
    return ComposeSynthetic(prompt);
  }
  std::string ComposeSynthetic(std::string_view text) override {
    // The snapshot is taken at each composition, so the text shows the turn count of that moment.
    // For the prompt "start" of the first turn it gives "active-goal(optimise the
    // start|turns=0|task=true|mode=0)", a line break and "start".
    GoalSnapshot s = ctl->goalMode().Snapshot();
    if (s.status != "running") return std::string(text);
    return Sprintf("active-goal(%s|turns=%d|task=%t|mode=%d)\n%s", s.goal, s.turns, !s.task_id.empty(),
                   static_cast<int>(s.research_mode), text);
  }
  bool IsSyntheticUserMessage(std::string_view) const override { return false; }
  bool IsAutoResearchGoal(std::string_view goal) const override { return goal.find("optimise") != goal.npos; }
  // Not owned, and null until the test sets it: the fixture needs the composer to build the
  // controller, so the pointer can be filled in only afterwards, and must be before the first
  // turn.
  Controller* ctl = nullptr;
};

// The goal contains "optimise", which the composer judges to be research, so a task id exists from
// the first request on. The second scripted answer is used again for the third request.
TEST(GoalLoop, CompositionReadsTheGoalOfEachTurn) {
  auto composer = std::make_shared<GoalComposer>();
  GoalFixture f({Said("[goal:continue]"), Said("[goal:complete]")}, true, composer);
  composer->ctl = f.ctl.get();
  f.ctl->SetGoal("optimise the start");
  ASSERT_FALSE(f.ctl->RunTurn(Context::Background(), "start"));
  // Each request carries the conversation so far; the research task the judge asked
  // for holds back the first claim of completion, so three turns run.
  ASSERT_EQ(f.server.count(), 3u);
  for (int turns = 0; turns < 3; turns++) {
    auto sent = f.Sent(Sprintf("active-goal(optimise the start|turns=%d|task=true|mode=0)", turns));
    // Later requests repeat earlier prompts, so only the first match counts: turns=1 must first
    // appear in request 1, counted from 0. A text that never appears gives 3, which equals none of
    // the expected positions.
    EXPECT_EQ(std::find(sent.begin(), sent.end(), true) - sent.begin(), turns);
  }
  EXPECT_EQ(f.ctl->GoalStatus(), "complete");
}

TEST(GoalState, WrittenBesideTheBoundSessionOnly) {
  GoalFixture f({Said("x")});
  f.ctl->SetGoal("ship the parser");
  EXPECT_EQ(f.State(), R"({"goal":"ship the parser","status":"running"})");
  f.ctl->GoalStrict(true);
  EXPECT_EQ(f.State(), R"({"goal":"ship the parser","status":"running","strict":true})");
  f.ctl->SetGoal("ship the parser");  // the same goal: nothing to write
  f.ctl->ClearGoal();
  // Clearing drops the strict flag along with the goal and leaves just the status.
  EXPECT_EQ(f.State(), R"({"status":"stopped"})");

  GoalFixture unbound({Said("x")}, false);
  unbound.ctl->SetGoal("ship the parser");
  unbound.ctl->ClearGoal();
  EXPECT_EQ(unbound.ctl->GoalStatus(), "stopped");
  // Without a bound session there is no file to write beside, so setting and clearing a goal must
  // leave the directory empty.
  EXPECT_TRUE(fileutil::testing::ListNames(unbound.tmp.path()).empty());
}

TEST(GoalState, ResumeTakesUpARunningGoalAndAFinishedOnesTodos) {
  struct Case {
    std::string name, file, goal, status;
    int64_t turns;
    std::vector<TodoItem> todos;
  };
  const std::vector<Case> cases = {
      {"running",
       R"({"goal":"ship it","status":"running","turns":4,"todos":[{"content":"a","status":"pending"}]})",
       "ship it",
       "running",
       4,
       {}},
      {"finished",
       R"({"status":"complete","turns":4,"todos":[{"content":"a","status":"completed"}]})",
       "",
       "stopped",
       0,
       {{"a", "completed", "", 0}}},
  };
  for (const auto& c : cases) {
    // Built unbound, so that the state file can be put in place first and Resume is what binds the
    // session and reads it.
    GoalFixture f({Said("[goal:continue]")}, false);
    fileutil::testing::WriteFileOrDie(f.StatePath(), c.file);
    f.ctl->Resume(agent::NewSession("sys"), f.SessionPath());
    EXPECT_EQ(f.ctl->Goal(), c.goal) << c.name;
    EXPECT_EQ(f.ctl->GoalStatus(), c.status) << c.name;
    EXPECT_EQ(f.ctl->goalMode().Snapshot().turns, c.turns) << c.name;
    EXPECT_EQ(f.agent->CanonicalTodoState(), c.todos) << c.name;
  }
}


// In a Chinese interface the goal's ends and its hold are said in Chinese, the model's
// reason as it wrote it; the state file keeps the goal's own codes.
TEST(GoalLoop, TheGoalsNoticesAreSaidInTheInterfacesLanguage) {
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  struct Row {
    const char* name;
    std::vector<provider::testing::Reply> replies;
    bool todo_open;
    std::vector<std::string> want;
    std::string status;
    bool strict = false;
    bool traditional = false;
  };
  const std::vector<Row> rows = {
      {"held back, then complete",
       {Said("finished\n[goal:complete]"), Said("really finished\n[goal:complete]")},
       true,
       {"目标被拦下：仍有未完成的待办（再次输出 [goal:complete] 可强制完成）", "目标已完成"},
       "complete"},
      {"blocked three times",
       {Said("[goal:blocked:等 API 密钥]"), Said("[goal:blocked:等 API 密钥]"),
        Said("[goal:blocked:等 API 密钥]")},
       false,
       // Two idle turns are nudged on the way; with no todos, that is not said as open todos.
       {"目标提醒：最近几轮没有调用工具，已要求用工具推进或说明受阻原因", "目标受阻：等 API 密钥"},
       "blocked"},
      {"a strict goal checks its work first",
       {Said("finished\n[goal:complete]"), Said("checked\n[goal:complete]")},
       false,
       {"目标自检：待办已全部完成，已要求在完成前检查成果", "目标已完成"},
       "complete",
       true},
      {"blocked three times, in Traditional Chinese",
       {Said("[goal:blocked:等 API 金鑰]"), Said("[goal:blocked:等 API 金鑰]"),
        Said("[goal:blocked:等 API 金鑰]")},
       false,
       {"目標提醒：最近幾輪沒有呼叫工具，已要求用工具推進或說明受阻原因", "目標受阻：等 API 金鑰"},
       "blocked",
       false,
       true},
      {"held back in Traditional Chinese",
       {Said("finished\n[goal:complete]"), Said("really finished\n[goal:complete]")},
       true,
       {"目標被攔下：仍有未完成的待辦（再次輸出 [goal:complete] 可強制完成）", "目標已完成"},
       "complete",
       false,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Nested inside the Simplified Chinese scope and ended with each row, so the next row starts
    // in Simplified again. Declared before the fixture, it also outlives the controller that
    // speaks through it.
    std::optional<i18n::testing::ScopedInterface> traditional;
    if (row.traditional) traditional.emplace(i18n::TraditionalChinese());
    GoalFixture f(row.replies);
    f.ctl->SetGoal("ship the parser");
    if (row.strict) f.ctl->GoalStrict(true);
    if (row.todo_open) f.agent->ReplaceTodoState({{"write parser", "in_progress", "", 0}});
    ASSERT_FALSE(f.ctl->RunTurn(Context::Background(), "start"));
    // The whole list is compared in order, so a missing, extra or untranslated notice fails the
    // row, while the status below stays an English code in either script.
    EXPECT_EQ(NoticeTexts(*f.sink), row.want);
    EXPECT_EQ(f.ctl->GoalStatus(), row.status);
  }
}

}  // namespace
}  // namespace kestrune::control::testing
