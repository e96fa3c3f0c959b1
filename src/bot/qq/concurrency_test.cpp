// Concurrency of the adapter: parallel sends share one sequence counter and one
// latch, Stop ends a waiting read loop at once, and restarts never leave two live
// sessions or a frame in the wrong queue.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/env.h"
#include "bot/qq/qq_peers_test.h"

namespace kestrune::bot::qq {
namespace {

using namespace testing;

config::QQBotConfig ConcurrencyConfig() {
  config::QQBotConfig cfg;
  cfg.app_id = "app-1";
  return cfg;
}

TEST(QQConcurrency, ParallelSendsHaveUniqueIncreasingSequenceNumbers) {
  ScopedEnv secret("QQ_BOT_APP_SECRET", "s3cret");
  FakeOpenAPI api;
  api.RefuseMarkdown(true);
  auto a = NewWithEndpoints(ConcurrencyConfig(), Logger(), api.EndpointsFor());
  constexpr int kThreads = 6;
  constexpr int kPieces = 3;
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        OutboundMessage m;
        m.chat_id = "c" + std::to_string(t);
        m.chat_type = "guild";
        m.reply_to_msg_id = "in-" + std::to_string(t);
        m.text = std::string(kPieces * 1500, static_cast<char>('a' + t));
        auto r = a->Send(Context(), m);
        EXPECT_TRUE(r) << r.error().Text();
      });
    }
  }
  std::set<int64_t> seqs;
  std::map<std::string, int64_t> last_of_chat;
  int plain_after_markdown = 0;
  for (const auto& r : api.Messages()) {
    const Json j = r.json();
    const int64_t seq = j["msg_seq"].get<int64_t>();
    EXPECT_TRUE(seqs.insert(seq).second) << "repeated " << seq;
    // Each sender's numbers rise.
    EXPECT_GT(seq, last_of_chat[r.path]);
    last_of_chat[r.path] = seq;
    if (j["msg_type"] == 0) ++plain_after_markdown;
  }
  // Every piece went out as plain text in the end.
  EXPECT_EQ(plain_after_markdown, kThreads * kPieces);
  EXPECT_EQ(*seqs.begin(), 1);
  EXPECT_EQ(*seqs.rbegin(), static_cast<int64_t>(seqs.size()));
}

class QQLifecycle : public ::testing::Test {
 protected:
  QQLifecycle() : secret_("QQ_BOT_APP_SECRET", "s3cret") { api_.SetGatewayURL(gw_.URL()); }
  std::shared_ptr<QQAdapter> Make() {
    Endpoints e = api_.EndpointsFor();
    e.retry.initial_delay = 1ms;
    e.retry.max_delay = 5ms;
    return NewWithEndpoints(ConcurrencyConfig(), Logger(), e);
  }
  ScopedEnv secret_;
  FakeOpenAPI api_;
  FakeGateway gw_;
};

TEST_F(QQLifecycle, StopEndsAWaitingReadAtOnce) {
  auto a = Make();
  ASSERT_FALSE(a->Start(Context()));
  ASSERT_TRUE(gw_.WaitConn(1));
  ASSERT_TRUE(gw_.Send(Hello(60000)));
  ASSERT_TRUE(gw_.Next());
  ASSERT_TRUE(gw_.Send(Ready("s-1", 1)));
  ASSERT_TRUE(Eventually([&] { return a->sessionID() == "s-1"; }));
  // The read loop waits for a frame that never comes; Stop must not wait for one.
  ASSERT_FALSE(a->Stop());
  ASSERT_TRUE(Eventually([&] { return gw_.Open() == 0; }));
  EXPECT_EQ(gw_.Connections(), 1);
}

TEST_F(QQLifecycle, RestartsNeverLeaveTwoSessions) {
  auto a = Make();
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE(round);
    // Counted before the round's Start: its session may have connected by the time
    // Start returns.
    int n = gw_.Connections() + 1;
    ASSERT_FALSE(a->Start(Context()));
    auto queue = a->Messages();
    if (round % 2 == 0) {
      // A Start while running stops that session: the round's session is the next.
      ASSERT_TRUE(gw_.WaitConn(n));
      ASSERT_FALSE(a->Start(Context()));
      queue = a->Messages();
      ++n;
    }
    ASSERT_TRUE(gw_.WaitConn(n));
    ASSERT_TRUE(Eventually([&] { return gw_.Open() == 1; }));
    ASSERT_TRUE(gw_.Send(Hello(60000)));
    ASSERT_TRUE(gw_.NextNonHeartbeat());
    ASSERT_TRUE(gw_.Send(Ready("s", 1)));
    ASSERT_TRUE(gw_.Send(
        Dispatch("C2C_MESSAGE_CREATE", {{"id", "r" + std::to_string(round)}, {"author", {{"id", "u"}}}}, 2)));
    auto got = queue->RecvResult(WithTimeout(Context(), kBound).ctx);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message_id, "r" + std::to_string(round));
    ASSERT_FALSE(a->Stop());
    ASSERT_TRUE(Eventually([&] { return gw_.Open() == 0; }));
    EXPECT_EQ(queue->Size(), 0u);
  }
}

}  // namespace
}  // namespace kestrune::bot::qq
