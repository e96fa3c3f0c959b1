#include "bot/session_manager.h"

#include <gtest/gtest.h>

namespace kestrune::bot {
namespace {

using namespace std::chrono_literals;

InboundMessage Msg(std::string text, std::vector<std::string> media = {}, std::string id = "") {
  InboundMessage m;
  m.text = std::move(text);
  m.media_urls = std::move(media);
  m.message_id = std::move(id);
  return m;
}

class SessionManagerTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  SessionManager mgr_{1500ms, &clock_};
  const std::string key_ = "k";

  Ticket Hold() {
    QueueResult r = mgr_.TryAcquireWithQueue(key_, {}, Msg("first"));
    EXPECT_TRUE(r.acquired);
    EXPECT_NE(r.ticket, 0u);
    return r.ticket;
  }
  QueueResult Queue(const std::string& text, QueueOptions opts, std::vector<std::string> media = {}) {
    return mgr_.TryAcquireWithQueue(key_, opts, Msg(text, std::move(media)));
  }
};

TEST_F(SessionManagerTest, CollectMergesWithinDebounceAndKeepsEveryMedium) {
  const Ticket t = Hold();
  const QueueOptions collect{"collect", 0, ""};
  EXPECT_EQ(Queue("a", collect, {"a.png"}).pending, 1);
  clock_.Advance(1s);
  EXPECT_EQ(Queue("b", collect, {"b.png"}).pending, 1);
  clock_.Advance(1s);
  QueueResult r = Queue("c", collect);
  EXPECT_TRUE(r.queued);
  EXPECT_EQ(r.pending, 1);
  EXPECT_EQ(r.mode, "collect");
  clock_.Advance(2s);
  EXPECT_EQ(Queue("d", collect, {"d.pdf"}).pending, 2);

  auto next = mgr_.Release(key_, t);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->text, "a\nb\nc\nd");
  EXPECT_EQ(next->media_urls, (std::vector<std::string>{"a.png", "b.png", "d.pdf"}));
  EXPECT_TRUE(mgr_.IsActive(key_));
  EXPECT_EQ(mgr_.PendingCount(key_), 0);
  EXPECT_FALSE(mgr_.Release(key_, t).has_value());
  EXPECT_FALSE(mgr_.IsActive(key_));
}

TEST_F(SessionManagerTest, CollectNeverMergesAMessageWithoutTextAtAdmission) {
  Hold();
  const QueueOptions collect{"collect", 0, ""};
  Queue("a", collect);
  EXPECT_EQ(Queue("", collect, {"photo.jpg"}).pending, 2);
}

TEST_F(SessionManagerTest, CapPolicies) {
  struct Case {
    const char* drop;
    bool rejected;
    std::vector<std::string> handed;  // texts handed over afterwards, in order
  };
  const Case cases[] = {
      {"new", true, {"1", "2"}},
      {"OLD", false, {"2", "3"}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    SessionManager mgr(1500ms, &clock);
    const Ticket t = mgr.TryAcquireWithQueue("k", {}, Msg("x")).ticket;
    const QueueOptions opts{"followup", 2, c.drop};
    mgr.TryAcquireWithQueue("k", opts, Msg("1"));
    mgr.TryAcquireWithQueue("k", opts, Msg("2"));
    QueueResult r = mgr.TryAcquireWithQueue("k", opts, Msg("3"));
    EXPECT_EQ(r.rejected, c.rejected) << c.drop;
    EXPECT_EQ(r.queued, !c.rejected) << c.drop;
    EXPECT_FALSE(r.dropped) << c.drop;
    EXPECT_EQ(r.pending, 2) << c.drop;
    for (const auto& want : c.handed) {
      auto next = mgr.Release("k", t);
      ASSERT_TRUE(next) << c.drop;
      EXPECT_EQ(next->text, want) << c.drop;
    }
  }
}

TEST_F(SessionManagerTest, SummarizeNotesTheDroppedMessages) {
  const std::string head =
      "[Queue note: %N older pending message(s) were dropped because this bot session reached its queue cap. "
      "Dropped summaries:";
  auto note = [&](const std::string& n) { return std::string(head).replace(head.find("%N"), 2, n); };
  const std::string cjk200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "字";
    return s;
  }();
  const std::string cjk180 = cjk200.substr(0, 180 * 3);
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // queued with cap 2 while a turn runs
    std::string want;                // the first message handed over afterwards
  };
  const Case cases[] = {
      {"two dropped", {"one", "two", "three", "four"}, note("2") + "\n- one\n- two]\n\nthree"},
      {"five dropped",
       {"a", "b", "c", "d", "e", "f", "g"},
       note("5") + "\n- a\n- b\n- c\n- ... and 2 more]\n\nf"},
      {"long and blank", {cjk200, "   ", "x", "y"}, note("2") + "\n- " + cjk180 + "...\n- (empty message)]\n\nx"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    SessionManager mgr(1500ms, &clock);
    const Ticket t = mgr.TryAcquireWithQueue("k", {}, Msg("run")).ticket;
    QueueResult last;
    for (const auto& text : c.texts) last = mgr.TryAcquireWithQueue("k", {"followup", 2, "summarize"}, Msg(text));
    EXPECT_TRUE(last.dropped) << c.name;
    auto next = mgr.Release("k", t);
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->text, c.want) << c.name;
    // The note is given once.
    auto after = mgr.Release("k", t);
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(after->text, c.texts.back()) << c.name;
  }
}

TEST_F(SessionManagerTest, ReplacePendingLeavesOneEntryOrAcquires) {
  const Ticket t = Hold();
  for (int i = 0; i < 7; ++i) Queue(std::to_string(i), {"followup", 5, "summarize"});
  EXPECT_EQ(mgr_.Snapshot().dropped, 2);
  QueueResult r = mgr_.ReplacePending(key_, Msg("now"));
  EXPECT_TRUE(r.queued);
  EXPECT_EQ(r.pending, 1);
  EXPECT_EQ(r.mode, "interrupt");
  EXPECT_EQ(mgr_.Snapshot().dropped, 0);
  auto next = mgr_.Release(key_, t);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "now");

  QueueResult idle = mgr_.ReplacePending("other", Msg("go"));
  EXPECT_TRUE(idle.acquired);
  EXPECT_EQ(idle.mode, "interrupt");
  EXPECT_NE(idle.ticket, 0u);
  EXPECT_TRUE(mgr_.IsActive("other"));
}

TEST_F(SessionManagerTest, ReleaseHandsFollowupsOverOneByOneThenMergesCollects) {
  const Ticket t = Hold();
  Queue("f1", {"followup", 0, ""});
  Queue("f2", {"followup", 0, ""});
  // Past the debounce, so c1 does not merge into f2 (which would make it "collect").
  clock_.Advance(5s);
  Queue("c1", {"collect", 0, ""});
  clock_.Advance(5s);
  Queue("c2", {"collect", 0, ""});
  Queue("f3", {"followup", 0, ""});
  std::vector<std::string> handed;
  while (auto next = mgr_.Release(key_, t)) handed.push_back(next->text);
  EXPECT_EQ(handed, (std::vector<std::string>{"f1", "f2", "c1\nc2\nf3"}));
  EXPECT_FALSE(mgr_.IsActive(key_));
}

TEST_F(SessionManagerTest, CommandTextOnAnActiveKeyIsAcquiredWithoutTouchingTheQueue) {
  Hold();
  Queue("waiting", {"followup", 0, ""});
  QueueResult cmd = Queue("/stop more", {"followup", 0, ""});
  EXPECT_TRUE(cmd.acquired);
  EXPECT_EQ(cmd.ticket, 0u);
  EXPECT_EQ(mgr_.PendingCount(key_), 1);
  for (const char* text : {" /stop", "/STOP"}) {
    QueueResult r = Queue(text, {"followup", 0, ""});
    EXPECT_TRUE(r.queued) << text;
  }
  EXPECT_EQ(mgr_.PendingCount(key_), 3);
}

TEST_F(SessionManagerTest, StaleTicketChangesNothing) {
  const Ticket old_ticket = Hold();
  mgr_.ForceRelease(key_);
  QueueResult fresh = mgr_.TryAcquireWithQueue(key_, {}, Msg("new turn"));
  ASSERT_TRUE(fresh.acquired);
  EXPECT_NE(fresh.ticket, old_ticket);
  Queue("follow-up", {"followup", 0, ""});

  EXPECT_FALSE(mgr_.Release(key_, old_ticket).has_value());
  EXPECT_TRUE(mgr_.IsActive(key_));
  EXPECT_EQ(mgr_.PendingCount(key_), 1);

  auto next = mgr_.Release(key_, fresh.ticket);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "follow-up");
  // A hand-over keeps the ticket.
  EXPECT_FALSE(mgr_.Release(key_, fresh.ticket).has_value());
  EXPECT_FALSE(mgr_.IsActive(key_));
}

TEST(QueueNormalizersTest, Words) {
  struct Case {
    const char* in;
    const char* mode;
    const char* optional_mode;
    const char* drop;
  };
  const Case cases[] = {
      {"", "steer", "", "summarize"},
      {"steer", "steer", "steer", "summarize"},
      {" Collect ", "collect", "collect", "summarize"},
      {"FOLLOWUP", "followup", "followup", "summarize"},
      {"interrupt", "interrupt", "interrupt", "summarize"},
      {"bogus", "steer", "", "summarize"},
      {" NEW", "steer", "", "new"},
      {"old", "steer", "", "old"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeQueueMode(c.in), c.mode) << c.in;
    EXPECT_EQ(NormalizeOptionalQueueMode(c.in), c.optional_mode) << c.in;
    EXPECT_EQ(NormalizeQueueDrop(c.in), c.drop) << c.in;
  }
}

TEST(QueueModeOverrideTest, UnknownWordKeepsTheOldOverride) {
  SessionManager mgr(0ns);
  EXPECT_EQ(mgr.QueueMode("k", "COLLECT "), "collect");
  mgr.SetQueueMode("k", "followup");
  mgr.SetQueueMode("k", "sideways");
  EXPECT_EQ(mgr.QueueMode("k", "collect"), "followup");
  mgr.ClearQueueMode("k");
  EXPECT_EQ(mgr.QueueMode("k", "bogus"), "steer");
}

}  // namespace
}  // namespace kestrune::bot
