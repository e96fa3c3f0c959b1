// Many writers, cancelled waiters and a recovery that blocks and resolves, all at
// once. Exclusion is checked twice: an atomic count of holders inside the critical
// section, and a plain counter that ThreadSanitizer reports if two holders overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "mutation/lease.h"

namespace kestrune::mutation {
namespace {

using namespace std::chrono_literals;

TEST(MutationLeaseStress, OneHolderAtATime) {
  auto lease = NewLease();
  constexpr int kWriters = 8;
  constexpr int kRounds = 400;

  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> admitted{0};
  std::atomic<int> blocked{0};
  std::atomic<int> timed_out{0};
  long plain_counter = 0;  // touched only under the lease
  std::atomic<bool> stop_recovery{false};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // Every fourth writer gives up quickly, so cancelled waits mix with the rest.
        auto [ctx, cancel] = WithTimeout(Context::Background(), w % 4 == 0 ? 50us : 10s);
        auto release = lease->Acquire(ctx, "agent-writer");
        if (!release) {
          if (release.error().Is(kErrMutationBlocked)) {
            blocked.fetch_add(1);
          } else if (release.error().Is(kErrDeadlineExceeded)) {
            timed_out.fetch_add(1);
          } else {
            ADD_FAILURE() << release.error().Text();
          }
          continue;
        }
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        ++plain_counter;
        admitted.fetch_add(1);
        if (i % 16 == 0) std::this_thread::yield();
        inside.fetch_sub(1);
        if (i % 2 == 0) {
          (*release)();
        }  // otherwise the destructor gives it back
      }
    });
  }
  std::thread recovery([&] {
    while (!stop_recovery.load()) {
      ASSERT_FALSE(lease->Block("rej-stress", Error::New("interrupted reject")));
      std::this_thread::yield();
      ASSERT_FALSE(lease->Resolve("rej-stress"));
      std::this_thread::sleep_for(200us);
    }
  });
  for (auto& t : threads) t.join();
  stop_recovery.store(true);
  recovery.join();

  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(plain_counter, admitted.load());
  EXPECT_EQ(admitted.load() + blocked.load() + timed_out.load(), kWriters * kRounds);
  EXPECT_GT(admitted.load(), 0);

  // Nothing was left held.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_TRUE(lease->Acquire(ctx, "final").has_value());
}

TEST(MutationLeaseStress, ReleaseCalledFromTwoThreadsFreesOnce) {
  auto lease = NewLease();
  for (int i = 0; i < 100; ++i) {
    auto held = lease->Acquire(Context::Background(), "agent-writer");
    ASSERT_TRUE(held.has_value());
    std::thread a([&] { (*held)(); });
    std::thread b([&] { (*held)(); });
    a.join();
    b.join();
    auto next = lease->Acquire(Context::Background(), "checkpoint-begin");
    ASSERT_TRUE(next.has_value());
    // Freed once only: while next holds it, nobody else gets in.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
    ASSERT_FALSE(lease->Acquire(ctx, "probe").has_value());
  }
}

TEST(MutationLeaseStress, CloseUnderLoadRefusesEveryone) {
  auto lease = NewLease();
  std::vector<std::thread> threads;
  for (int w = 0; w < 6; ++w) {
    threads.emplace_back([&] {
      for (;;) {
        auto release = lease->Acquire(Context::Background(), "agent-writer");
        if (!release) {
          EXPECT_TRUE(release.error().Is(kErrLeaseClosed)) << release.error().Text();
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(5ms);
  lease->Close();
  // Every writer, holding, waiting or about to ask, ends refused.
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kestrune::mutation
