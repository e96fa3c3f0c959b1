#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hook/runner.h"
#include "hook/runner_test_util.h"

namespace kestrune::hook {
namespace {

// The runner is shared by the agent's task and the controller's approval tasks: every
// call from every task gets its own outcome, and the callback hears each once.
TEST(RunnerParallel, EveryCallIsReportedOnce) {
  testing::RunnerFixture f;
  std::atomic<int> reports = 0;
  Runner r({testing::RunnerFixture::Hook("PreToolUse", "exit 2"),
            testing::RunnerFixture::Hook("Notification", "exit 1"),
            testing::RunnerFixture::Hook("SessionStart", "echo ctx")},
           f.home_.Root(), [&](const std::string&) { reports.fetch_add(1); });
  constexpr int kThreads = 4;
  constexpr int kCalls = 5;
  std::atomic<int> blocked = 0;
  std::atomic<int> contexts = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        if (r.PreToolUse(Context(), "bash", "{}").blocked) blocked.fetch_add(1);
        r.Notification(Context(), "approval needed: bash");
        contexts.fetch_add(static_cast<int>(r.SessionStart(Context()).size()));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(blocked.load(), kThreads * kCalls);
  EXPECT_EQ(contexts.load(), kThreads * kCalls);
  EXPECT_EQ(reports.load(), 2 * kThreads * kCalls);
}

}  // namespace
}  // namespace kestrune::hook
