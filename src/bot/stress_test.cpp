// Many threads on one turn queue and on a stopping gateway; also run under
// ThreadSanitizer (bot_tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "bot/fake_adapter_test_util.h"
#include "bot/gateway.h"
#include "bot/session_manager.h"

namespace kestrune::bot {
namespace {

using namespace std::chrono_literals;

constexpr int kStressThreads = 8;
constexpr int kStressMessages = 400;
const std::vector<std::string> kStressKeys = {"k0", "k1", "k2"};

InboundMessage Numbered(int n) {
  InboundMessage m;
  m.message_id = std::to_string(n);
  m.text = "m" + m.message_id;
  return m;
}

// What the workers saw: each message id run, and how many workers ran a key at once.
struct Ledger {
  std::mutex mu;
  std::multiset<std::string> ran;
  std::map<std::string, int> running;
  int worst = 0;

  void Enter(const std::string& key) {
    std::lock_guard l(mu);
    worst = std::max(worst, ++running[key]);
  }
  void Leave(const std::string& key) {
    std::lock_guard l(mu);
    --running[key];
  }
  void Ran(const InboundMessage& m) {
    std::lock_guard l(mu);
    ran.insert(m.message_id);
  }
};

// A turn: runs its message, then whatever the queue hands over under its ticket.
void Work(SessionManager& mgr, Ledger& ledger, const std::string& key, Ticket ticket, InboundMessage first) {
  std::optional<InboundMessage> msg = std::move(first);
  while (msg) {
    ledger.Enter(key);
    ledger.Ran(*msg);
    ledger.Leave(key);
    msg = mgr.Release(key, ticket);
  }
}

TEST(TurnQueueStressTest, OneHolderPerKeyAndNoQueuedMessageLost) {
  SessionManager mgr(1ms);
  Ledger ledger;
  std::vector<std::thread> threads;
  for (int t = 0; t < kStressThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kStressMessages; ++i) {
        const int n = t * kStressMessages + i;
        const std::string& key = kStressKeys[n % kStressKeys.size()];
        QueueResult r = mgr.TryAcquireWithQueue(key, {"followup", 1 << 20, "new"}, Numbered(n));
        if (r.acquired) Work(mgr, ledger, key, r.ticket, Numbered(n));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ledger.worst, 1);
  EXPECT_EQ(ledger.ran.size(), size_t{kStressThreads * kStressMessages});
  EXPECT_EQ(std::set<std::string>(ledger.ran.begin(), ledger.ran.end()).size(), ledger.ran.size());
  EXPECT_EQ(mgr.ActiveCount(), 0);
}

TEST(TurnQueueStressTest, ForceReleaseAndReplaceNeverRunAMessageTwiceOrLeaveAKeyHeld) {
  SessionManager mgr(1ms);
  Ledger ledger;
  std::atomic<bool> done = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kStressThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::map<std::string, Ticket> earlier;
      for (int i = 0; i < kStressMessages; ++i) {
        const int n = t * kStressMessages + i;
        const std::string& key = kStressKeys[rng() % kStressKeys.size()];
        QueueResult r = (rng() % 8 == 0) ? mgr.ReplacePending(key, Numbered(n))
                                         : mgr.TryAcquireWithQueue(key, {"collect", 4, "summarize"}, Numbered(n));
        if (r.acquired) {
          // A ticket of an earlier generation of the key is never current again.
          if (earlier.contains(key)) {
            EXPECT_FALSE(mgr.Release(key, earlier[key]).has_value());
          }
          earlier[key] = r.ticket;
          Work(mgr, ledger, key, r.ticket, Numbered(n));
        }
      }
    });
  }
  std::thread chaos([&] {
    std::mt19937 rng(99);
    while (!done) mgr.ForceRelease(kStressKeys[rng() % kStressKeys.size()]);
  });
  for (auto& th : threads) th.join();
  done = true;
  chaos.join();
  std::lock_guard l(ledger.mu);
  EXPECT_EQ(std::set<std::string>(ledger.ran.begin(), ledger.ran.end()).size(), ledger.ran.size());
  // Every worker ended with the key freed or force-released, so nothing is left held.
  EXPECT_EQ(mgr.ActiveCount(), 0);
  EXPECT_EQ(mgr.Snapshot().pending, 0);
}

TEST(GatewayStopStressTest, StopReturnsWhileASendWaitsAndJoinsEveryTask) {
  for (int round = 0; round < 10; ++round) {
    std::vector<std::shared_ptr<testing::FakeAdapter>> fakes;
    std::vector<AdapterBinding> bindings;
    GatewayConfig cfg;
    cfg.enabled["qq"] = true;
    for (int i = 0; i < 3; ++i) {
      fakes.push_back(std::make_shared<testing::FakeAdapter>("a" + std::to_string(i), "qq"));
      bindings.push_back({"a" + std::to_string(i), "", "qq", fakes.back()});
    }
    fakes[0]->HoldSends();
    BotGateway gw(bindings, cfg);
    std::atomic<int> handled = 0;
    gw.SetMessageHandler([&](const Context&, const AdapterBinding&, InboundMessage) { ++handled; });
    ASSERT_FALSE(gw.Start(Context::Background()));
    std::atomic<int> turns_ended = 0;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(gw.Go([&](const Context& ctx) {
        ctx.Wait();
        ++turns_ended;
      }));
    }
    std::thread sender([&] {
      OutboundMessage m;
      m.chat_id = "c";
      (void)gw.SendToAdapter(Context::Background(), "a0", "", m);
    });
    fakes[0]->AwaitSending();
    for (const auto& f : fakes) f->AwaitMessagesCalls(1);  // every dispatch task is at its queue
    std::thread second_stopper([&] { gw.Stop(); });
    gw.Stop();
    second_stopper.join();
    sender.join();
    EXPECT_EQ(turns_ended, 4);
    for (const auto& f : fakes) EXPECT_EQ(f->Stops(), 1);
    for (const auto& h : gw.AdapterHealth()) EXPECT_EQ(h.status, "closed");
    gw.Stop();
    for (const auto& f : fakes) EXPECT_EQ(f->Stops(), 1);
  }
}

}  // namespace
}  // namespace kestrune::bot
