// The poll task storing context tokens while send tasks drop them: whatever the
// interleaving, the file left at the end parses and equals the table in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bot/weixin/weixin.h"
#include "bot/weixin/weixin_peers_test.h"

namespace kestrune::bot::weixin {
namespace {

using fileutil::testing::ReadFileOrDie;
using testing::Answer;
using testing::FakeIlink;
using testing::Recorded;
using testing::StateRoot;

constexpr const char* kRaceTokenEnv = "KESTRUNE_WEIXIN_RACE_TEST_TOKEN";
constexpr int kChats = 4;

TEST(WeixinConcurrency, StoresAndDropsLeaveTheFileAsTheTable) {
  StateRoot root;
  FakeIlink ilink;
  ScopedEnv env(kRaceTokenEnv, "tok-race");
  std::atomic<int> poll{0};
  // Every poll hands out a new token for one of the chats.
  ilink.Default("/ilink/bot/getupdates", [&](const Recorded&) {
    const int n = poll++;
    Json m{{"message_id", n},
           {"from_user_id", "wx-" + std::to_string(n % kChats)},
           {"context_token", "ctx-" + std::to_string(n)},
           {"item_list", {{{"type", 1}, {"text_item", {{"text", "hi"}}}}}}};
    return Answer{200, Json{{"ret", 0}, {"msgs", {m}}}.dump()};
  });
  // A reply that carries a token is refused, so the token is dropped and saved.
  ilink.Default("/ilink/bot/sendmessage", [](const Recorded& r) {
    const bool with = r.JSON()["msg"].contains("context_token");
    return Answer{200, with ? R"({"ret":-14,"errmsg":"expired"})" : R"({"ret":0,"message_id":"m"})"};
  });
  config::WeixinBotConfig cfg;
  cfg.account_id = "bot-race";
  cfg.token_env = kRaceTokenEnv;
  cfg.api_base = ilink.Base();
  Service svc = ilink.Svc();
  svc.sleep = [](const Context& ctx, std::chrono::nanoseconds) { return !ctx.Done(); };
  auto a = NewWithService(cfg, Logger(), svc);
  ASSERT_FALSE(a->Start(Context::Background()));
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string chat = "wx-" + std::to_string((t + i) % kChats);
        // A retry can meet a token the poll stored meanwhile and fail: that is allowed.
        (void)a->sendMessage(Context::Background(), chat, "reply");
        (void)a->SendTyping(Context::Background(), chat);
      }
    });
  }
  // Drain the queue meanwhile so polls never drop for a full queue.
  std::thread reader([&] {
    auto q = a->Messages();
    while (q->Recv(Context::Background()) && poll.load() < 200) {
    }
  });
  for (auto& s : senders) s.join();
  ASSERT_TRUE(ilink.WaitRequests("/ilink/bot/getupdates", 200));
  a->Stop();
  a->Join();
  a->Messages()->Close();
  reader.join();
  Json file = Json::parse(ReadFileOrDie(root.Accounts() + "/bot-race.context-tokens.json"), nullptr, false);
  ASSERT_TRUE(file.is_object());
  std::map<std::string, std::string> on_disk;
  for (const auto& [k, v] : file.items()) on_disk[k] = v.get<std::string>();
  EXPECT_EQ(on_disk, a->contextTokensSnapshot());
}

// Stores and drops racing each other round after round: after every round the file
// is the table, so no save of an older snapshot ever lands after a newer one.
TEST(WeixinConcurrency, EveryRoundEndsWithTheFileAsTheTable) {
  StateRoot root;
  config::WeixinBotConfig cfg;
  cfg.account_id = "bot-rounds";
  auto a = NewWithService(cfg, Logger(), DefaultService());
  const std::string path = root.Accounts() + "/bot-rounds.context-tokens.json";
  int mismatches = 0;
  for (int round = 0; round < 150; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < 4) {
        }
        const std::string chat = "wx-" + std::to_string(t % 2);
        // Even threads store, odd ones drop, on the same two chats.
        a->setContextToken(chat, t % 2 == 0 ? "ctx-" + std::to_string(round) : "");
        a->setContextToken("wx-" + std::to_string((t + 1) % 2), t % 2 == 0 ? "" : "ctx-" + std::to_string(t));
      });
    }
    for (auto& th : threads) th.join();
    Json file = Json::parse(ReadFileOrDie(path), nullptr, false);
    ASSERT_TRUE(file.is_object()) << round;
    std::map<std::string, std::string> on_disk;
    for (const auto& [k, v] : file.items()) on_disk[k] = v.get<std::string>();
    mismatches += on_disk != a->contextTokensSnapshot();
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace kestrune::bot::weixin
