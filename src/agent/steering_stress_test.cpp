// Steering from several threads while the turn takes texts and finally flushes: every
// accepted text reaches the transcript exactly once, in each sender's order, and no
// text is accepted after the flush. Also built under ThreadSanitizer (make tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "agent/agent_steps.h"
#include "agent/steering.h"
#include "agent/test_util.h"

namespace kestrune::agent {
namespace {

TEST(SteeringStress, EveryTextOnceInOrder) {
  constexpr int kSenders = 4;
  constexpr int kTexts = 300;
  for (int iteration = 0; iteration < 3; ++iteration) {
    auto sink = std::make_shared<testing::RecordingSink>();
    auto session = NewSession("sys");
    auto agent = NewTurnEngine(nullptr, nullptr, session, sink, {});
    agent->beginSteering();

    std::atomic<int> accepted{0};
    std::atomic<bool> flushed{false};
    std::vector<std::vector<int>> accepted_by(kSenders);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kTexts; ++i) {
          if (agent->Steer(std::to_string(s) + ":" + std::to_string(i))) {
            accepted_by[s].push_back(i);
            accepted.fetch_add(1);
          }
          // Readers other tasks may use meanwhile.
          (void)agent->SteerConsumed();
          if (i % 50 == 0) (void)agent->ContextUsedTokens();
        }
      });
    }
    std::thread turn([&] {
      // Take texts round by round while the senders are busy, then end the turn.
      while (accepted.load() < kSenders * kTexts / 2) agent->takeSteer();
      agent->flushSteerQueue();
      flushed = true;
    });
    for (auto& t : senders) t.join();
    turn.join();
    ASSERT_TRUE(flushed.load());
    EXPECT_EQ(agent->steerQueueLen(), 0u);

    std::map<int, std::vector<int>> seen;
    size_t messages = 0;
    for (const auto& m : session->Snapshot()) {
      auto text = SteerText(m.content);
      if (!text) continue;
      ++messages;
      auto colon = text->find(':');
      seen[std::stoi(text->substr(0, colon))].push_back(std::stoi(text->substr(colon + 1)));
    }
    EXPECT_EQ(messages, static_cast<size_t>(accepted.load()));
    EXPECT_EQ(sink->of(event::Kind::kSteer).size(), messages);
    for (int s = 0; s < kSenders; ++s) EXPECT_EQ(seen[s], accepted_by[s]) << "sender " << s;
  }
}

}  // namespace
}  // namespace kestrune::agent
