// The overview manager from many threads at once (run under ThreadSanitizer too):
// requests of mixed keys and forces, soft and hard invalidations with their ends and
// one shutdown meeting them all, over a persisted cache on real files.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "desktop/overview/manager.h"
#include "desktop/overview/manager_test_util.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop::overview {
namespace {

// Puts the persisted cache in a real folder and accepts a stored fingerprint as long as the
// context is alive, so file work joins the races too.
class ManagerConcurrency : public testing::ManagerFixture {
 protected:
  void Extend(SettingsOverviewManagerDeps& d) override {
    d.cache_dir = [this] { return cache_.path(); };
    d.verify_persisted_manifest = [](const Context& ctx, const SettingsOverviewEnvironment&,
                                     const SettingsOverviewFingerprint&) { return ctx.Err(); };
  }
  fileutil::testing::TempDir cache_;
};

TEST_F(ManagerConcurrency, EveryRequestEndsWhateverRunsBesideIt) {
  ScanScript s;
  s.records = 600;
  SetScript(s);
  latch_.Open();
  Make();
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  std::atomic<int> halfway{0};
  std::atomic<int> answered{0}, closed{0}, unexpected{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding from the thread's index gives a thread the same random numbers in every run; the
      // interleaving still varies.
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u);
      const char* ranges[] = {"30d", "90d", "365d", "all"};
      for (int i = 0; i < kRounds; ++i) {
        if (i == kRounds / 2) {
          // The count rises under mu, so the main thread cannot test the predicate, miss the
          // notify and sleep on.
          std::lock_guard lock(mu);
          ++halfway;
          cv.notify_all();
        }
        // Of the six outcomes 0 invalidates softly, 1 hard, and 2 to 5 ask for a view, about a
        // third of those forced.
        switch (rng() % 6) {
          case 0:
            m_->SoftInvalidate();
            break;
          case 1: {
            auto end = m_->BeginHardInvalidation();
            if (rng() % 2) std::this_thread::yield();
            end();
            end();
            break;
          }
          default: {
            auto view = m_->Get(Context::Background(), Request(ranges[rng() % 4], rng() % 3 == 0));
            if (view) {
              ++answered;
            } else if (view.error().Is(kErrSettingsOverviewClosed)) {
              // Once Shutdown has begun this is an expected answer; any other error, superseded
              // included, fails the test.
              ++closed;
            } else {
              ++unexpected;
              ADD_FAILURE() << view.error().Text();
            }
          }
        }
      }
    });
  }
  {
    std::unique_lock lock(mu);
    // Shutdown starts after all eight threads have done 30 of their 60 rounds, so requests have
    // had time to succeed before it.
    cv.wait(lock, [&] { return halfway == kThreads; });
  }
  m_->Shutdown();
  for (auto& th : threads) th.join();
  EXPECT_EQ(unexpected, 0);
  // Without this the test would pass even if no request ever got a view.
  EXPECT_GT(answered, 0);
  EXPECT_EQ(m_->WaitingRequests(), 0) << "a waiter was left behind";
}

}  // namespace
}  // namespace kestrune::desktop::overview
