// Threads switching one conversation's continuous sync while others read the source,
// under ThreadSanitizer: every switch is its own commit and none is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "knowledge/capture/lineage.h"
#include "knowledge/service_test_world.h"

namespace kestrune::knowledge::capture {
namespace {

TEST(ConversationSyncStress, TogglesWhileReadingLoseNoCommit) {
  knowledge::testing::ServiceWorld world;
  Source s = knowledge::testing::WorldSource("source-conv", {"read", "index"}, "conversation");
  s.session_path = "/sessions/conv.jsonl";
  world.Add("source", s);
  world.Commit();
  auto service = world.Open();
  ASSERT_NE(service, nullptr);
  // Taken before any thread starts, so the final difference counts the switches alone.
  const uint64_t start = service->GetStoreStatus().sequence;

  constexpr int kWriters = 4;
  constexpr int kToggles = 15;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kToggles; ++i) {
        // Neighbouring writers start with opposite values: writer 0 begins with true, writer 1
        // with false, and each flips every round.
        if (!SetConversationSync(Context::Background(), *service, "source-conv", (i + w) % 2 == 0))
          ++failures;
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (writing.load()) {
        if (!service->GetSource("source-conv")) ++failures;
      }
    });
  }
  // The writers are joined first, because the readers loop until the flag drops; joining the
  // readers before that would never return.
  for (std::thread& t : threads) t.join();
  writing = false;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 writers with 15 switches each must add exactly 60, even when two threads set the same value
  // one after the other.
  EXPECT_EQ(service->GetStoreStatus().sequence, start + kWriters * kToggles);
}

}  // namespace
}  // namespace kestrune::knowledge::capture
