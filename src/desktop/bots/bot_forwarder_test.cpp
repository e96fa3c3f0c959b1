// The forwarder of a scheduled run's events to chats, over a sender that records
// what reaches each target and can hold or refuse sends.
#include "desktop/bots/bot_forwarder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "desktop/bots/plain_log.h"
#include "desktop/core/page_api.h"
#include "event/event.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

class RecordingBotSender final : public BotMessageSender {
 public:
  Result<bot::SendResult> SendToAdapter(const Context& ctx, std::string_view conn_id, std::string_view,
                                        bot::OutboundMessage msg) override {
    // A held send ends as a real one does when its context ends.
    DoneRegistration ended = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_ || ctx.Done(); });
    if (held_) return Fail(ctx.Err());
    if (conn_id == failing_) return Fail(Error::New("chat refused the message"));
    sent_.push_back(std::string(conn_id) + "|" + msg.chat_id + "|" + msg.chat_type + "|" + msg.text);
    return bot::SendResult{"m", ""};
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& s : Sent()) out.push_back(s.substr(s.rfind('|') + 1));
    return out;
  }
  void Hold() { std::lock_guard lock(mu_); held_ = true; }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void AwaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void FailFor(std::string conn) { std::lock_guard lock(mu_); failing_ = std::move(conn); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int entered_ = 0;
  std::string failing_;
  std::vector<std::string> sent_;
};

struct CapturedPlainLog {
  CapturedPlainLog() {
    SetPlainLogWriter([this](const std::string& line) {
      std::lock_guard lock(mu);
      text += line;
    });
  }
  ~CapturedPlainLog() { SetPlainLogWriter(nullptr); }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

event::Event BotFwdEvent(event::Kind kind, std::string text = "") {
  event::Event e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

const std::vector<BotForwardTarget> kOneTarget = {{"qq-main", "", "u1", "dm"}};

// Runs the events through a fresh forwarder, closes it and gives what was sent.
std::vector<std::string> BotFwdTexts(const std::vector<event::Event>& events,
                                     std::vector<BotForwardTarget> targets = kOneTarget) {
  auto sender = std::make_shared<RecordingBotSender>();
  TaskGroup tasks;
  auto fwd = NewBotEventForwarder(sender, std::move(targets), tasks);
  for (const auto& e : events) fwd->Emit(e);
  fwd->Close();
  fwd->WaitSent();
  return sender->Texts();
}

TEST(BotEventForwarder, WhatEachEventSends) {
  // The messages read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  using event::Kind;
  const std::string text399(399, 'a');
  event::Event approval = BotFwdEvent(Kind::kApprovalRequest);
  approval.approval.tool = "bash";
  approval.approval.subject = "ls";
  event::Event ask = BotFwdEvent(Kind::kAskRequest);
  ask.ask.questions = {{"q1", "", "Which branch?", {}, false}, {"q2", "", "Push now?", {}, false}};
  event::Event info = BotFwdEvent(Kind::kNotice, "just so you know");
  event::Event warn = BotFwdEvent(Kind::kNotice, "disk nearly full");
  warn.level = event::Level::kWarn;
  event::Event retry = BotFwdEvent(Kind::kRetrying, "the answer broke off");
  retry.retry_attempt = 1;
  retry.retry_max = 3;
  using Texts = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<event::Event> events;
    Texts want;
  } cases[] = {
      {"399 bytes wait for the end of the turn", {BotFwdEvent(Kind::kText, text399)}, {text399}},
      {"a blank turn sends nothing", {BotFwdEvent(Kind::kText, "  \n "), BotFwdEvent(Kind::kTurnDone)}, {}},
      {"turn_started discards unsent text",
       {BotFwdEvent(Kind::kText, "old"), BotFwdEvent(Kind::kTurnStarted), BotFwdEvent(Kind::kText, "new")},
       {"new"}},
      {"approval", {approval}, {"⚠️ 需要在 Kestrune 桌面端批准操作: bash — ls\n请回到桌面窗口处理。"}},
      {"questions", {ask}, {"❓ 需要在 Kestrune 桌面端回答问题:\nWhich branch?\nPush now?\n请回到桌面窗口处理。"}},
      {"notices", {info, warn}, {"⚠️ disk nearly full"}},
      {"compaction", {BotFwdEvent(Kind::kCompactionStarted)}, {"🔄 正在压缩上下文..."}},
      {"a text after turn_done is dropped",
       {BotFwdEvent(Kind::kText, "answer"), BotFwdEvent(Kind::kTurnDone), BotFwdEvent(Kind::kText, "late"),
        BotFwdEvent(Kind::kCompactionStarted)},
       {"answer"}},
      {"other kinds stay", {BotFwdEvent(Kind::kReasoning, "thinking"), BotFwdEvent(Kind::kUsage)}, {}},
      // A reply whose stream broke is asked again: what came of it before the break
      // is dropped, a whole earlier reply is kept, and the chats hear of the break.
      {"a broken reply is dropped and told",
       {BotFwdEvent(Kind::kText, "Checked."), BotFwdEvent(Kind::kMessage), BotFwdEvent(Kind::kText, " High wa"),
        retry, BotFwdEvent(Kind::kText, " High water."), BotFwdEvent(Kind::kTurnDone)},
       {"⚠️ 模型的数据流中断；Kestrune 已重新请求（1/3）。", "Checked. High water."}},
      {"a broken reply already partly sent says so",
       {BotFwdEvent(Kind::kText, std::string(400, 'a')), retry, BotFwdEvent(Kind::kText, "again")},
       {std::string(400, 'a'), "⚠️ 模型的数据流中断；Kestrune 已重新请求（1/3）。刚才发送的文字被截断了。", "again"}},
      {"a retry before any text says nothing", {retry, BotFwdEvent(Kind::kText, "fine")}, {"fine"}},
  };
  for (const auto& c : cases) EXPECT_EQ(BotFwdTexts(c.events), c.want) << c.name;
  EXPECT_EQ(BotFwdTexts({BotFwdEvent(Kind::kText, "x"), warn}, {}), Texts{}) << "no targets";
  // A forwarder without a sender is made and closed all the same; its task is waited
  // for, so that it does not outlive the test program.
  TaskGroup tasks;
  auto idle = NewBotEventForwarder(nullptr, kOneTarget, tasks);
  ASSERT_NE(idle, nullptr);
  idle->Close();
  idle->WaitSent();
}

TEST(BotEventForwarder, The400thByteSendsTheWholePieceAtOnce) {
  auto sender = std::make_shared<RecordingBotSender>();
  TaskGroup tasks;
  auto fwd = NewBotEventForwarder(sender, kOneTarget, tasks);
  fwd->Emit(BotFwdEvent(event::Kind::kText, std::string(399, 'b')));
  fwd->Emit(BotFwdEvent(event::Kind::kText, "c"));
  sender->AwaitEntered(1);  // sent before the turn ends
  fwd->Close();
  fwd->WaitSent();
  EXPECT_EQ(sender->Texts(), std::vector<std::string>{std::string(399, 'b') + "c"});
}

TEST(BotEventForwarder, AFullQueueDropsAndAFailingTargetDoesNotStopTheOthers) {
  CapturedPlainLog logs;
  auto sender = std::make_shared<RecordingBotSender>();
  sender->Hold();
  TaskGroup tasks;
  auto fwd = NewBotEventForwarder(sender, {{"a", "", "u1", "dm"}, {"b", "", "u2", "dm"}}, tasks);
  event::Event warn = BotFwdEvent(event::Kind::kNotice);
  warn.level = event::Level::kWarn;
  warn.text = "first";
  fwd->Emit(warn);
  sender->AwaitEntered(1);  // the task holds the first text; the queue is empty
  for (int i = 0; i < 64; ++i) {
    warn.text = "w" + std::to_string(i);
    fwd->Emit(warn);  // returns at once while the send is stuck
  }
  EXPECT_EQ(logs.Text().find("send queue full"), std::string::npos);
  warn.text = "dropped";
  fwd->Emit(warn);
  EXPECT_NE(logs.Text().find("[bot-forward] send queue full; dropping message for 2 target(s)\n"), std::string::npos)
      << logs.Text();
  sender->FailFor("a");
  sender->Release();
  fwd->Close();
  fwd->WaitSent();
  std::vector<std::string> sent = sender->Sent();
  ASSERT_EQ(sent.size(), 65u) << "every queued text reached the second target";
  EXPECT_EQ(sent.front(), "b|u2|dm|⚠️ first");
  EXPECT_EQ(sent.back(), "b|u2|dm|⚠️ w63");
  EXPECT_NE(logs.Text().find("[bot-forward] send to a/dm failed: chat refused the message\n"), std::string::npos);
  EXPECT_EQ(logs.Text().find("dropped"), std::string::npos);
}

TEST(BotEventForwarder, CloseRacingEmitNeverQueuesIntoAClosedQueue) {
  for (int round = 0; round < 20; ++round) {
    CapturedPlainLog logs;
    auto sender = std::make_shared<RecordingBotSender>();
    TaskGroup tasks;
    auto fwd = NewBotEventForwarder(sender, kOneTarget, tasks);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) fwd->Emit(BotFwdEvent(event::Kind::kCompactionStarted));
        if (t % 2 == 0) fwd->Close();
      });
    }
    for (auto& th : threads) th.join();
    fwd->WaitSent();
    // A put into the closed queue would have been refused and logged as a full one.
    EXPECT_EQ(logs.Text(), "");
    EXPECT_LE(sender->Sent().size(), 40u);
  }
}

// At exit the owner ends the group: a send stuck on a silent chat ends with it and
// what is still queued is dropped, so no task outlives the runtime it sends through,
// even while the forwarder itself is kept (an unfinished turn).
TEST(BotEventForwarder, EndingTheGroupEndsTheTaskMidSend) {
  auto sender = std::make_shared<RecordingBotSender>();
  sender->Hold();
  TaskGroup tasks;
  auto fwd = NewBotEventForwarder(sender, kOneTarget, tasks);
  fwd->Emit(BotFwdEvent(event::Kind::kCompactionStarted));
  sender->AwaitEntered(1);
  fwd->Emit(BotFwdEvent(event::Kind::kCompactionStarted));
  tasks.Cancel();
  EXPECT_FALSE(tasks.Wait());
  fwd->WaitSent();
  EXPECT_EQ(sender->Sent(), std::vector<std::string>{});
  fwd->Emit(BotFwdEvent(event::Kind::kTurnDone));  // a late event after the end is harmless
}

}  // namespace
}  // namespace kestrune::desktop
