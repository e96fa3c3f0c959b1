// The history of real tabs over the session pages composed as the App composes them:
// sessions that a real controller ran against a model service on loopback, with the
// program's tab sink writing the display side files and the controller's checkpoint
// journal on disk.
#include <gtest/gtest.h>

#include "boot/test_util.h"
#include "control/controller.h"
#include "desktop/app/history_real_owners_test_util.h"
#include "desktop/app/session_history.h"
#include "desktop/app/session_pages.h"
#include "desktop/sessions/history_pages.h"
#include "desktop/sessions/session_preview.h"
#include "desktop/tabs/rewind_pages.h"
#include "desktop/tabs/rewind_view.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using boot::testing::ToolCallReply;

// The user entries of a page, by content.
std::vector<std::string> Users(const std::vector<HistoryMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (m.role == "user") out.push_back(m.content);
  return out;
}

std::vector<std::string> Prompts(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(Sprintf("turn %d", i));
  return out;
}

class HistoryAppTest : public testing::HistoryOwnersTest {};

TEST_F(HistoryAppTest, PagesOfARealSessionWithCheckpointTurnsAndToolSummaries) {
  OpenTab("tab_1");
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  if (auto* c = dynamic_cast<control::Controller*>(tab_->ctrl.get())) c->SetAutoApproveTools(true);
  server_.Push(ToolCallReply("call_1", "bash", Json{{"command", "printf 'a\\nb\\n'"}}));
  server_.Push(TextReply("done"));  // the service keeps answering with its last reply
  constexpr int kTurns = 130;
  for (int i = 0; i < kTurns; ++i) ASSERT_TRUE(Turn("tab_1", Sprintf("turn %d", i)));

  struct Case {
    int64_t before;
    int start, end;
    bool older;
  } cases[] = {{0, 70, 130, true}, {70, 10, 70, true}, {10, 0, 10, false}, {500, 70, 130, true}, {-1, 70, 130, true}};
  // Only the oldest page holds what came before the first turn: the system prompt.
  for (const auto& c : cases) {
    HistoryPage page = app_->session_pages().history().HistoryPageForTab("tab_1", c.before, 60);
    SCOPED_TRACE(Sprintf("before %d", c.before));
    EXPECT_EQ(page.total_turns, kTurns);
    EXPECT_EQ(page.start_turn, c.start);
    EXPECT_EQ(page.end_turn, c.end);
    EXPECT_EQ(page.has_older, c.older);
    EXPECT_EQ(Users(page.messages), Prompts(c.start, c.end));
    ASSERT_FALSE(page.messages.empty());
    EXPECT_EQ(page.messages.front().role, c.start == 0 ? "system" : "user");
  }
  EXPECT_EQ(app_->session_pages().history().HistoryPageForTab("tab_1", 0, 0).start_turn, 70);
  EXPECT_EQ(app_->session_pages().history().HistoryPageForTab("tab_1", 0, 500).start_turn, 0);

  // Each user message rewinds to its own turn while the journal keeps it, in the
  // list and on the page; older turns have none.
  std::vector<int64_t> turns = app_->session_pages().history().HistoryCheckpointTurnsForTab("tab_1");
  std::map<std::string, int64_t> kept;
  for (const CheckpointMeta& c : app_->rewind_pages().CheckpointsForTab("tab_1")) kept[c.prompt] = c.turn;
  ASSERT_GT(kept.size(), 10u);
  ASSERT_EQ(turns.size(), static_cast<size_t>(kTurns));
  for (int i = 0; i < kTurns; ++i) {
    auto it = kept.find(Sprintf("turn %d", i));
    EXPECT_EQ(turns[i], it == kept.end() ? -1 : it->second) << i;
  }
  for (const auto& m : app_->session_pages().history().HistoryPageForTab("tab_1", 0, 60).messages) {
    if (m.role != "user") continue;
    auto it = kept.find(m.content);
    EXPECT_EQ(m.checkpoint_turn, it == kept.end() ? std::nullopt : std::optional<int64_t>(it->second)) << m.content;
  }

  // The first turn's call: summed up from its result, its arguments and result left
  // for the page to fetch.
  std::vector<HistoryMessage> whole = app_->session_pages().history().HistoryForTab("tab_1");
  const HistoryToolCall* call = nullptr;
  for (const auto& m : whole)
    for (const auto& c : m.tool_calls)
      if (c.id == "call_1") call = &c;
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->subject, "printf 'a\\nb\\n'");
  EXPECT_EQ(call->summary, "2 lines");
  EXPECT_TRUE(call->arguments_archived);
  EXPECT_EQ(Users(whole), Prompts(0, kTurns));

  // A tab without a controller shows the same session through the preview, with the
  // checkpoint turns of the journal on disk.
  const std::string path = tab_->ctrl->SessionPath();
  ASSERT_FALSE(app_->tab_persistence().snapshots().SnapshotTabForAction(*tab_, "the test"));
  auto idle = std::make_shared<WorkspaceTab>();
  idle->id = "tab_idle";
  idle->place.scope = "project";
  idle->place.workspace_root = work_.path();
  idle->session_path = path;
  app_->tab_steps().AddTab(idle);
  HistoryPage live = app_->session_pages().history().HistoryPageForTab("tab_1", 0, 60);
  HistoryPage previewed = app_->session_pages().history().HistoryPageForTab("tab_idle", 0, 60);
  EXPECT_EQ(previewed, live);
  EXPECT_EQ(app_->session_pages().history().HistoryForTab("tab_idle"), whole);
  EXPECT_TRUE(app_->session_pages().history()
                  .HistoryCheckpointTurnsForTab("tab_idle")
                  .empty());  // no controller, no bindings

  // Nothing fails: an unknown tab, a tab without a path and a preview refused give
  // the empty results.
  auto stray = std::make_shared<WorkspaceTab>();
  stray->id = "tab_stray";
  stray->place.scope = "project";
  stray->place.workspace_root = work_.path();
  stray->session_path = home_.Join("elsewhere/x.jsonl");
  app_->tab_steps().AddTab(stray);
  EXPECT_EQ(app_->session_pages().history().HistoryPageForTab("tab_stray", 0, 60), HistoryPage{});
  EXPECT_TRUE(app_->session_pages().history().HistoryForTab("tab_stray").empty());
  EXPECT_EQ(app_->session_pages().history().HistoryPageForTab("tab_none", 0, 60), HistoryPage{});
  EXPECT_TRUE(app_->session_pages().history().HistoryForTab("tab_none").empty());
  EXPECT_TRUE(app_->session_pages().history().HistoryCheckpointTurnsForTab("tab_none").empty());
}

TEST_F(HistoryAppTest, BoundMethodsAnswerThePage) {
  OpenTab("tab_1");
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  server_.Push(TextReply("hello back"));
  ASSERT_TRUE(Turn("tab_1", "hello"));
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab("tab_1"));
  shell::Methods methods = app_->Methods();
  auto call = [&](const std::string& name, Json args) {
    auto r = methods.at(name)(Context::Background(), args);
    EXPECT_TRUE(r) << name << ": " << r.error().Text();
    return r ? *r : Json();
  };
  Json page = call("HistoryPage", Json::array({0, 60}));
  EXPECT_EQ(page["totalTurns"], 1);
  EXPECT_EQ(page["hasOlder"], false);
  ASSERT_EQ(page["messages"].size(), 3u) << page.dump();
  EXPECT_EQ(page["messages"][0]["role"], "system");
  EXPECT_EQ(page["messages"][1]["role"], "user");
  EXPECT_EQ(page["messages"][1]["content"], "hello");
  EXPECT_EQ(page["messages"][1]["checkpointTurn"], 0);
  EXPECT_EQ(page["messages"][2]["content"], "hello back");
  EXPECT_EQ(call("HistoryPageForTab", Json::array({"tab_1", 0, 60})), page);
  EXPECT_EQ(call("History", Json::array()), page["messages"]);
  EXPECT_EQ(call("HistoryForTab", Json::array({"tab_1"})), page["messages"]);
  EXPECT_EQ(call("HistoryCheckpointTurnsForTab", Json::array({""})), Json::array({0}));
  Json previewed = call("PreviewSession", Json::array({tab_->ctrl->SessionPath()}));
  EXPECT_EQ(previewed, page["messages"]);
  auto outside = methods.at("PreviewSession")(Context::Background(), Json::array({home_.Join("x/y.jsonl")}));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Text(), "session path outside known session dirs: " + home_.Join("x/y.jsonl"));
  EXPECT_FALSE(methods.at("HistoryPage")(Context::Background(), Json::array({"zero", 60})));
}

}  // namespace
}  // namespace kestrune::desktop
