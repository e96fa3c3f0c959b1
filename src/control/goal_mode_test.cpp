// Goal mode alone: a stand-in agent whose transcript the test writes, a recording
// sink, and a continuation turn that appends the next scripted reply, over real state
// files in a private directory.
#include "control/goal_mode.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event/event.h"
#include "event/sink.h"
#include "fileutil/test_util.h"
#include "provider/message.h"

namespace kestrune::control {
namespace {

using fileutil::testing::TempDir;

// Answers goal mode from public fields that a test fills in directly. The methods lock mu but the
// tests reach the fields without it, so such access belongs before or after a Continue call, not
// beside one.
class GoalModeAgent : public GoalAgent {
 public:
  std::vector<evidence::TodoItem> Todos() const override {
    std::lock_guard lock(mu);
    return todos;
  }
  void ReplaceTodos(std::vector<evidence::TodoItem> items) override {
    std::lock_guard lock(mu);
    todos = std::move(items);
    replaced++;
  }
  std::string ReadinessFailure() const override { return ""; }
  std::vector<provider::Message> History() const override {
    std::lock_guard lock(mu);
    // A copy, so the caller can walk the transcript while Say appends to the original.
    return history;
  }
  void Say(std::string role, std::string text) {
    std::lock_guard lock(mu);
    provider::Message m;
    m.role = std::move(role);
    m.content = std::move(text);
    history.push_back(std::move(m));
  }
  mutable std::mutex mu;
  std::vector<evidence::TodoItem> todos;
  std::vector<provider::Message> history;
  int replaced = 0;
};

class GoalModeSink : public event::Sink {
 public:
  void Emit(const event::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<std::string> notices() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.kind == event::Kind::kNotice) out.push_back(e.text);
    return out;
  }
  std::vector<std::string> tools() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.kind == event::Kind::kToolDispatch || e.kind == event::Kind::kToolResult) out.push_back(e.tool.name);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<event::Event> events_;
};

// Goal mode over the stand-ins; each continuation turn the session would run takes the
// next scripted reply (the last one repeats).
struct GoalModeRig {
  // Declared first and so destroyed last: goal, the last member, is gone before the directory and
  // before everything its callbacks use.
  TempDir tmp;
  std::shared_ptr<GoalModeAgent> agent = std::make_shared<GoalModeAgent>();
  std::shared_ptr<GoalModeSink> sink = std::make_shared<GoalModeSink>();
  std::deque<std::string> replies;
  std::vector<std::string> prompts;
  std::vector<bool> plan_modes;
  // Runs inside a continuation turn, after the prompt is recorded and before the transcript grows.
  // Left empty, it is skipped.
  std::function<void(const Context&)> during_turn;
  std::unique_ptr<GoalMode> goal;

  explicit GoalModeRig(bool with_agent = true) { goal = Make(with_agent); }
  // Each call gives a fresh goal mode over the same agent, sink and paths, which is how a restart
  // is played: only the agent's contents and the files carry over. The callbacks capture this, so
  // the rig must stay in place and outlive what Make returns.
  std::unique_ptr<GoalMode> Make(bool with_agent) {
    GoalModeParts parts;
    parts.sink = sink;
    if (with_agent) parts.agent = agent;
    parts.run_turn = [this](const Context& ctx, const std::string& prompt) -> Error {
      // Recorded before the cancel check, so a cancelled turn still counts as one prompt although
      // it adds nothing to the transcript.
      prompts.push_back(prompt);
      if (during_turn) during_turn(ctx);
      if (ctx.Done()) return ctx.Err();
      agent->Say(std::string(provider::kRoleUser), prompt);
      // A test must set replies before a turn can run, since front() needs at least one. With {a,
      // b} the first turn says a and removes it, and the second and all later turns say b.
      std::string reply = replies.front();
      if (replies.size() > 1) replies.pop_front();
      agent->Say(std::string(provider::kRoleAssistant), reply);
      return {};
    };
    parts.set_plan_mode = [this](bool on) { plan_modes.push_back(on); };
    auto g = std::make_unique<GoalMode>(std::move(parts));
    g->SetSessionPath(SessionPath());
    g->SetStatePath(StatePath());
    return g;
  }
  std::string SessionPath() const { return tmp.Join("s.jsonl"); }
  std::string StatePath() const { return tmp.Join("s.goal-state.json"); }
  // A missing file reads as "", so a test can check that nothing was written without handling a
  // read failure.
  std::string State() const {
    return fileutil::testing::Exists(StatePath()) ? fileutil::testing::ReadFileOrDie(StatePath()) : "";
  }
};

TEST(GoalModeOwner, RunsTheSessionsTurnsUntilTheGoalIsCompleteAndClosesItsTodos) {
  GoalModeRig r;
  r.agent->todos = {{"write the parser", "completed", "", 0}, {"test it", "pending", "", 0}};
  r.goal->SetGoalWithResearchMode("ship the parser", GoalResearchMode::kSimple);
  EXPECT_TRUE(r.goal->Active());
  EXPECT_NE(r.State().find("ship the parser"), std::string::npos) << r.State();
  r.agent->Say(std::string(provider::kRoleUser), "ship the parser");
  // The transcript already ends in a reply that asks to go on, so Continue has an assistant
  // message to judge before it runs a turn of its own.
  r.agent->Say(std::string(provider::kRoleAssistant), "started\n[goal:continue]");
  // One reply serves both turns, because the last one stays in the queue: the same completion
  // claim is made twice.
  r.replies = {"done\n[goal:complete]"};

  ASSERT_FALSE(r.goal->Continue(Context::Background()));
  // A continuation, then the intercept for the open todo, then the second claim ends it.
  ASSERT_EQ(r.prompts.size(), 2u);
  EXPECT_NE(r.prompts[0].find("Continue pursuing the active goal"), std::string::npos) << r.prompts[0];
  EXPECT_NE(r.prompts[1], r.prompts[0]);
  EXPECT_EQ(r.goal->StatusForDisplay(), "complete");
  EXPECT_FALSE(r.goal->Active());
  auto notices = r.sink->notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back(), kGoalCompleteNotice);
  // The open todo was completed on the agent and shown as a todo update.
  ASSERT_EQ(r.agent->todos.size(), 2u);
  EXPECT_EQ(r.agent->todos[1].status, "completed");
  EXPECT_EQ(r.sink->tools(), (std::vector<std::string>{"todo_write", "todo_write"}));
  EXPECT_NE(r.State().find(R"("status":"complete")"), std::string::npos) << r.State();
}

TEST(GoalModeOwner, ACancelledTurnStopsTheGoal) {
  GoalModeRig r;
  r.goal->SetGoalWithResearchMode("keep going", GoalResearchMode::kSimple);
  r.agent->Say(std::string(provider::kRoleAssistant), "[goal:continue]");
  r.replies = {"[goal:continue]"};
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels from inside the turn. The rig then finds ctx done and returns its error before adding
  // a reply, so Continue gives an error after exactly one prompt.
  r.during_turn = [&](const Context&) { cancel(); };
  EXPECT_TRUE(r.goal->Continue(ctx));
  EXPECT_EQ(r.prompts.size(), 1u);
  EXPECT_EQ(r.goal->StatusForDisplay(), "stopped");
  EXPECT_NE(r.State().find(R"("status":"stopped")"), std::string::npos) << r.State();
}

// A running goal is taken up from beside the session file it was last told of; goal
// mode without an agent keeps no file at all.
TEST(GoalModeOwner, ARunningGoalIsRestoredFromTheBoundSessionOnly) {
  GoalModeRig r;
  r.agent->todos = {{"finish", "completed", "", 0}};
  r.goal->SetGoalWithResearchMode("survive a restart", GoalResearchMode::kSimple);
  ASSERT_FALSE(r.State().empty());

  auto again = r.Make(true);
  // Setting the paths alone takes nothing up; the goal becomes active only through
  // RestoreFromState.
  EXPECT_FALSE(again->Active());
  // Bound to another session, the restore must find nothing, although the goal saved for s.jsonl
  // is still running.
  again->SetSessionPath(r.tmp.Join("other.jsonl"));
  again->RestoreFromState();
  EXPECT_FALSE(again->Active());
  again->SetSessionPath(r.SessionPath());
  again->RestoreFromState();
  EXPECT_TRUE(again->Active());
  EXPECT_EQ(again->CurrentGoal(), "survive a restart");

  // Stopped, its todo list is put back on the agent by a later restore.
  again->StopGoal("stopped");
  // Emptied so that the item found below can only have come from the saved state; third was made
  // after the stop and shares no memory with again.
  r.agent->todos.clear();
  auto third = r.Make(true);
  third->RestoreTerminalGoalTodos();
  ASSERT_EQ(r.agent->todos.size(), 1u);
  EXPECT_EQ(r.agent->todos[0].content, "finish");

  GoalModeRig bare(false);
  bare.goal->SetGoalWithResearchMode("in memory", GoalResearchMode::kSimple);
  EXPECT_TRUE(bare.goal->Active());
  EXPECT_EQ(bare.State(), "");
  bare.goal->SetPlanMode(true);
  // One call with true reaches the plan mode callback, with or without an agent.
  EXPECT_EQ(bare.plan_modes, std::vector<bool>{true});
}

}  // namespace
}  // namespace kestrune::control
