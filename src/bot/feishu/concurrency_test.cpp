// The adapter under concurrent use: first sends from many threads at once, the two
// inbound paths sharing one de-duplication set, and Stop racing a reconnect. Built
// again under ThreadSanitizer (label "tsan").
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/env.h"
#include "bot/feishu/feishu.h"
#include "bot/feishu/feishu_peers_test.h"

namespace kestrune::bot::feishu {
namespace {

using testing::Eventually;
using testing::FakeFrontier;

constexpr const char* kConcSecretEnv = "KESTRUNE_FEISHU_CONC_TEST_SECRET";

// Holds the fake platform as a member, so it outlives the adapters, which are locals of the tests
// and stop in their destructor at the latest.
class FeishuConcurrent : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Setenv(kConcSecretEnv, "conc-secret")); }
  void TearDown() override { (void)Unsetenv(kConcSecretEnv); }
  // The pauses between retries are cut to 1 and 2 milliseconds, so that a refused connection is
  // tried often within a short test.
  std::shared_ptr<FeishuAdapter> Make(const std::string& mode) {
    config::FeishuBotConfig cfg;
    cfg.app_id = "cli_conc";
    cfg.app_secret_env = kConcSecretEnv;
    cfg.verification_token = "vt";
    cfg.mode = mode;
    Endpoints e;
    e.feishu_open = platform_.Base();
    e.allow_plain_loopback = true;
    e.retry.initial_delay = std::chrono::milliseconds(1);
    e.retry.max_delay = std::chrono::milliseconds(2);
    return NewWithEndpoints(cfg, Logger(), e);
  }
  testing::FakePlatform platform_;
};

// The adapter is never started: sending needs only the REST client, which the first Send has to
// bring about while 31 others may be asking for it.
TEST_F(FeishuConcurrent, FirstSendsShareOneClientAndOneToken) {
  auto a = Make("websocket");
  // The token's answer is held back, so senders can pile up while the first fetch is under way.
  platform_.HoldToken(true);
  std::vector<std::thread> senders;
  std::atomic<int> ok{0};
  for (int i = 0; i < 32; ++i) {
    senders.emplace_back([&, i] {
      OutboundMessage msg;
      msg.chat_id = "oc_" + std::to_string(i);
      msg.text = "hello";
      if (a->Send(Context::Background(), msg)) ++ok;
    });
  }
  // Released only once a fetch has arrived. Senders that come later still find the fetch running
  // or its token cached, and the count stays at 1.
  ASSERT_TRUE(Eventually([&] { return platform_.TokenRequests() == 1; }));
  platform_.HoldToken(false);
  for (auto& t : senders) t.join();
  EXPECT_EQ(ok.load(), 32);
  EXPECT_EQ(platform_.TokenRequests(), 1);
  EXPECT_EQ(platform_.Requests("/im/v1/messages").size(), 32u);
}

// The event depends on i alone, so both paths send the same event id for the same i. Its token is
// the "vt" that Make configures.
std::string DedupEvent(int i) {
  return Json{
      {"schema", "2.0"},
      {"header",
       {{"event_id", "d-" + std::to_string(i)}, {"event_type", "im.message.receive_v1"}, {"token", "vt"}}},
      {"event",
       {{"sender", {{"sender_id", {{"open_id", "ou_1"}}}}},
        {"message",
         {{"message_id", "om_" + std::to_string(i)},
          {"chat_id", "oc_1"},
          {"chat_type", "p2p"},
          {"message_type", "text"},
          {"content", R"({"text":"x"})"}}}}}}
      .dump();
}

// Feeds the same 60 events through the webhook's handler and the long connection at once. The
// adapter runs in long connection mode, and handleWebhook is called directly, without a listener.
TEST_F(FeishuConcurrent, WebhookAndLongConnectionShareTheSeenSet) {
  FakeFrontier frontier;
  platform_.SetWebSocketURL(frontier.URL());
  auto a = Make("websocket");
  ASSERT_FALSE(a->Start(Context::Background()));
  ASSERT_TRUE(frontier.WaitConnections(1));
  constexpr int kEvents = 60;
  std::thread webhook([&] {
    for (int i = 0; i < kEvents; ++i) EXPECT_EQ(a->handleWebhook(DedupEvent(i)).status, 200);
  });
  for (int i = 0; i < kEvents; ++i)
    ASSERT_TRUE(frontier.Send(FakeFrontier::DataFrame(DedupEvent(i), "w" + std::to_string(i))));
  // Waits for the answer to each frame; together with the join below this means that both paths
  // are done before the queue is counted.
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(frontier.NextAnswer());
  webhook.join();
  EXPECT_EQ(a->Messages()->Size(), static_cast<size_t>(kEvents));  // each id once, whichever path won
  a->Stop();
}

// Stops an adapter while its client is failing, connecting or coming back. The rounds share one
// frontier, so its count of connections grows over them.
TEST_F(FeishuConcurrent, StopRacingReconnects) {
  FakeFrontier frontier;
  platform_.SetWebSocketURL(frontier.URL());
  for (int round = 0; round < 5; ++round) {
    auto a = Make("websocket");
    // Every other round the connection keeps being refused; else it is up and dropped.
    platform_.RefuseEndpoint(round % 2 == 0 ? 1 << 30 : 0);
    // Rounds 0, 2 and 4 are refused practically without end, as 1 << 30 attempts are never
    // reached.
    ASSERT_FALSE(a->Start(Context::Background()));
    if (round % 2 == 1) {
      // Only odd rounds connect, so round 1 waits for connection 1 and round 3 for connection 2,
      // which is round / 2 + 1.
      ASSERT_TRUE(frontier.WaitConnections(round / 2 + 1));
      // Stop follows at once, so it can meet the client at any point of its reconnect.
      frontier.DropCurrent();
    }
    EXPECT_FALSE(a->Stop());
    a.reset();  // no task may still use it
  }
  // A connection that was made while Stop ran must be closed too; one left open would keep the two
  // counts apart.
  EXPECT_TRUE(Eventually([&] { return frontier.Ended() == frontier.Connections(); }));
}

}  // namespace
}  // namespace kestrune::bot::feishu
