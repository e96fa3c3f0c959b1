#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "boot/test_util.h"
#include "desktop/app/tab_ends_owners_test_util.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/sessions_test_util.h"
#include "desktop/tabs/real_tab_owners_test_util.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;
using boot::testing::TextReply;
using boot::testing::WriteFile;
using provider::testing::Data;
using provider::testing::Reply;

// The stand-in sessions, writing down what the turn API asks of topics and displays.
class RecordingSessions final : public testing::ForwardingSessions {
 public:
  void EmitProjectTreeChanged() override { Add("tree changed"); }
  Error EnsureTopicIndexed(std::string_view scope, std::string_view root, std::string_view topic,
                           std::string_view title, std::string_view source) override {
    Add("index " + std::string(scope) + " " + std::string(title) + " " + std::string(source));
    return base_->EnsureTopicIndexed(scope, root, topic, title, source);
  }
  std::string TopicTitleSource(std::string_view root, std::string_view topic) override {
    return base_->TopicTitleSource(root, topic);
  }
  Error SetTopicTitleWithSource(std::string_view root, std::string_view topic, std::string_view title,
                                std::string_view source) override {
    Add("title " + std::string(title) + " " + std::string(source));
    return base_->SetTopicTitleWithSource(root, topic, title, source);
  }
  Error RecordSessionDisplay(std::string_view dir, std::string_view path, std::string_view sent,
                             std::string_view displayed) override {
    Add("display " + std::string(displayed) + " for " + std::string(sent) + (dir.empty() ? " no dir" : "") +
        (path.empty() ? " no path" : ""));
    return {};
  }
};

// A tab whose controller comes from the real build, answering through the model
// service on loopback.
class TurnRealTest : public testing::RealTabTestOver<testing::TabEndsOwners> {
 protected:
  TurnRealTest() {
    app_ = std::make_unique<testing::TabEndsOwners>(
        testing::TabEndsOwners::Parts{.sessions = sessions_, .seams = ToSink({})});
    WriteUserConfig();
    NewProjectTab("tab_1");
    Build();
  }

  // A reply that streams a first word and then waits until the service goes away.
  void PushStalledReply() {
    server_.PushStream({Data(R"({"choices":[{"delta":{"content":"thinking"},"finish_reason":null}]})")},
                       Reply::End::kStall);
  }
  // Only this test's own calls write the topic.
  std::string Topic() const { return tab_->place.topic_id; }
  bool WaitStopped() {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (!tab_->ctrl->Running()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::shared_ptr<RecordingSessions> sessions_ = std::make_shared<RecordingSessions>();
};

TEST_F(TurnRealTest, TrackedSubmitQueueAndSteerReportWhatTheControllerDid) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  PushStalledReply();
  auto accepted = app_->turns().SubmitTrackedToTab("tab_1", {"s1", "", "look at the tide tables", ""});
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(accepted->submission_id, "s1");
  EXPECT_EQ(accepted->status, "accepted");
  EXPECT_FALSE(Topic().empty());  // the first turn gave the tab its topic
  ASSERT_TRUE(sink_->WaitFor(event::Kind::kText));

  // Guidance joins the running turn and gives the tab no topic; a queued turn does.
  tab_->place.topic_id.clear();
  auto steered = app_->turns().SteerTrackedForTab("", {"s2", "shown", "only the harbour", ""});
  ASSERT_TRUE(steered) << steered.error().Text();
  EXPECT_EQ(steered->submission_id, "s2");
  EXPECT_EQ(steered->status, "guidance");
  EXPECT_EQ(Topic(), "");
  auto queued = app_->turns().QueueTrackedToTab("tab_1", {"s3", "", "then the estuary", ""});
  ASSERT_TRUE(queued) << queued.error().Text();
  EXPECT_EQ(queued->submission_id, "s3");
  EXPECT_EQ(queued->status, "queued");
  EXPECT_FALSE(Topic().empty());

  // A local command is refused by the queue, whose turns all go to the model.
  auto local = app_->turns().QueueTrackedToTab("tab_1", {"s4", "", "!ls", ""});
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Text(), "tracked turn queue does not accept local commands");
  app_->turns().CancelTab("tab_1");
}

// A command typed while a turn runs goes to the queue or into the turn, which take
// only the model's turns: the refusal is said in the interface's language and marked
// busy for the page, so its notice goes with the turn, after which the command works.
TEST_F(TurnRealTest, ALocalCommandDuringATurnIsRefusedInTheInterfacesLanguageAndMarkedBusy) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  PushStalledReply();
  ASSERT_TRUE(app_->turns().SubmitTrackedToTab("tab_1", {"s1", "", "look at the tide tables", ""}));
  ASSERT_TRUE(sink_->WaitFor(event::Kind::kText));
  using Road = Result<TabTurns::SubmissionReceipt> (TabTurns::*)(std::string_view, const TabTurns::TrackedSubmitRequest&);
  struct Row {
    const i18n::Messages* language;
    Road road;
    std::string input, want;
  } rows[] = {
      {&i18n::English(), &TabTurns::QueueTrackedToTab, "/help", "tracked turn queue does not accept local commands"},
      {&i18n::English(), &TabTurns::SteerTrackedForTab, "/help", "tracked guidance does not accept local commands"},
      {&i18n::SimplifiedChinese(), &TabTurns::QueueTrackedToTab, " /tree",
       "回合进行中，本地命令（以 / 或 ! 开头）不能排队，请在回合结束后再输入"},
      {&i18n::SimplifiedChinese(), &TabTurns::SteerTrackedForTab, "/tree",
       "给进行中回合的引导不能是本地命令（以 / 或 ! 开头）"},
      {&i18n::TraditionalChinese(), &TabTurns::QueueTrackedToTab, "!ls",
       "回合進行中，本機命令（以 / 或 ! 開頭）不能排隊，請在回合結束後再輸入"},
      {&i18n::TraditionalChinese(), &TabTurns::SteerTrackedForTab, "/help",
       "給進行中回合的引導不能是本機命令（以 / 或 ! 開頭）"},
  };
  for (const auto& row : rows) {
    i18n::testing::ScopedInterface said(*row.language);
    SCOPED_TRACE(row.want);
    auto refused = (app_->turns().*row.road)("tab_1", {"s2", "", row.input, ""});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), row.want);
    const auto* kind = refused.error().As<shell::ReplyKind>();
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->kind, shell::kBusyReply);
  }
  app_->turns().CancelTab("tab_1");
  ASSERT_TRUE(WaitStopped());
}

TEST_F(TurnRealTest, ALocalCommandCompletesAtOnce) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  auto r = app_->turns().SubmitTrackedToTab("tab_1", {"s1", "", "!ls", ""});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->submission_id, "s1");
  EXPECT_EQ(r->status, "completed");
  EXPECT_EQ(server_.count(), 0u);  // nothing went to the model
}

// A tracked local command keeps the text the page shows for it: the topic is titled
// from it and the conversation records it beside what the command sent; without a
// display of its own the command is its display. The controller records the display
// on its own thread while the tab titles the topic, so the two may come in either order.
TEST_F(TurnRealTest, ATrackedLocalCommandKeepsItsDisplay) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  WriteFile(work_.Join(".kestrune/commands/tide.md"), "Summarise the tide tables.\n");
  ASSERT_FALSE(tab_->ctrl->ReloadCommands(Context::Background()));
  struct Case {
    std::string display;
    std::string input;
    std::vector<std::string> calls;
  } cases[] = {
      {"Check the tide", "/tide",
       {"title Check the tide auto", "display Check the tide for Summarise the tide tables."}},
      // A command titles nothing (and the topic has its title by now).
      {"", "/tide", {"display /tide for Summarise the tide tables."}},
      {"/tide", "/tide", {"display /tide for Summarise the tide tables."}},
  };
  server_.Push(TextReply("high water at six"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display + "|" + c.input);
    const size_t done = TurnsDone();
    sessions_->Clear();
    auto r = app_->turns().SubmitTrackedToTab("tab_1", {"s1", c.display, c.input, ""});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, "completed");
    ASSERT_TRUE(sink_->WaitFor(event::Kind::kTurnDone, done + 1));
    ASSERT_TRUE(WaitStopped());
    std::vector<std::string> calls;
    for (const auto& call : sessions_->Calls())
      if (!call.starts_with("index") && call != "tree changed") calls.push_back(call);
    std::vector<std::string> want = c.calls;
    std::ranges::sort(calls);
    std::ranges::sort(want);
    EXPECT_EQ(calls, want);
  }
}

TEST_F(TurnRealTest, AShownTextGetsItsTopicTitleAndDisplay) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  server_.Push(TextReply("the tide turns at six"));
  sessions_->Clear();
  ASSERT_FALSE(app_->turns().SubmitDisplayToTab("tab_1", "tide times", "when does the tide turn?"));
  ASSERT_TRUE(sink_->WaitFor(event::Kind::kTurnDone));
  ASSERT_TRUE(WaitStopped());
  // The display is recorded by the controller's thread, and the tree change notices
  // of the title may come before or after it: only the topic's own steps keep their
  // order, indexed before titled.
  std::vector<std::string> calls;
  std::vector<std::string> displays;
  int tree_changes = 0;
  for (const auto& call : sessions_->Calls())
    if (call == "tree changed") ++tree_changes;
    else if (call.starts_with("display")) displays.push_back(call);
    else calls.push_back(call);
  EXPECT_EQ(calls, (std::vector<std::string>{"index project 新的会话 auto", "title tide times auto"}));
  EXPECT_EQ(displays, (std::vector<std::string>{"display tide times for when does the tide turn?"}));
  EXPECT_EQ(tree_changes, 2);
  // A topic once given stays; a refused turn changes nothing.
  std::string topic = Topic();
  sessions_->Clear();
  ASSERT_FALSE(app_->turns().SubmitToTab("tab_1", "/help"));
  EXPECT_EQ(Topic(), topic);
  tab_->read_only = true;
  EXPECT_TRUE(app_->turns().SubmitToTab("tab_1", "again"));
  EXPECT_TRUE(sessions_->Calls().empty()) << "a command titles nothing";
}

TEST_F(TurnRealTest, CancelReachesARunningTurnWhileASubmissionWaits) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  PushStalledReply();
  ASSERT_FALSE(app_->turns().Submit("a long answer, please"));
  ASSERT_TRUE(sink_->WaitFor(event::Kind::kText));

  // A replacement of the controller holds its lock: the next submission waits. The
  // lock is declared last so that a failed check lets the tasks end.
  std::future<Error> waiting;
  std::future<void> cancel;
  std::unique_lock replacing(tab_->controller_mu);
  server_.Push(TextReply("done"));
  waiting = std::async(std::launch::async, [&] { return app_->turns().SubmitToTab("tab_1", "and then?"); });
  cancel = std::async(std::launch::async, [&] { app_->turns().CancelTab("tab_1"); });
  ASSERT_EQ(cancel.wait_for(60s), std::future_status::ready) << "cancel waited for the controller lock";
  ASSERT_TRUE(sink_->WaitFor(event::Kind::kTurnDone));
  ASSERT_TRUE(WaitStopped());
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  replacing.unlock();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  app_->turns().CancelTab("tab_9");  // no such tab: nothing happens
  app_->turns().CancelTab(" tab_1 ");
}

}  // namespace
}  // namespace kestrune::desktop
