/*
 * Checks the back-off sequence on a fake clock with a sleeper that records delays and does not
 * wait, so hours of retrying take no real time. The tests of cancellation and of SleepCtx use real
 * contexts with short waits.
 */
#include "bot/connloop.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace kestrune::bot {
namespace {

using namespace std::chrono_literals;

// Runs RunWithRetry with each connect lasting the given spans of fake time; the
// sleeper records each delay and ends the loop after the last run.
struct RetryRun {
  std::vector<std::chrono::nanoseconds> delays;
  std::string log;
};

// Needs at least one run, since the first connect reads runs[0] unchecked.
RetryRun Retry(const std::vector<std::chrono::nanoseconds>& runs, RetryConfig cfg = {}) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  RetryRun out;
  size_t n = 0;
  log::ScopedCapture capture;
  RetryEnv env{&clock, [&](const Context& c, std::chrono::nanoseconds d) {
                 out.delays.push_back(d);
                 // connect has already raised n by now, so the two are equal after the last run.
                 // Cancelling here still records that run's delay.
                 if (n == runs.size()) cancel();
                 return !c.Done();
               }};
  RunWithRetry(ctx, "qq gateway", cfg, [&](const Context&) -> Error {
    clock.Advance(runs[n]);
    // Even runs fail and odd ones close without an error, so two runs are enough to produce both
    // log messages.
    return n++ % 2 == 0 ? Error::New("refused") : Error();
  }, env);
  out.log = capture.Text();
  return out;
}

TEST(RunWithRetryTest, DelaysDoubleToTheCap) {
  RetryRun r = Retry(std::vector<std::chrono::nanoseconds>(7, 0s));
  EXPECT_EQ(r.delays, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_NE(r.log.find("level=ERROR msg=\"qq gateway connection failed\" err=refused"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("level=WARN msg=\"qq gateway connection closed\""), std::string::npos) << r.log;
}

TEST(RunWithRetryTest, ALongRunStartsTheBackOffOver) {
  // The fifth run lasts exactly the default 60 s and resets the delay from a due 16 s to 1 s. The
  // last, at 59 s, falls short, so doubling goes on to 4 s.
  RetryRun r = Retry({0s, 0s, 0s, 0s, 60s, 0s, 59s});
  EXPECT_EQ(r.delays, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 1s, 2s, 4s}));
}

TEST(RunWithRetryTest, MaxBelowInitialIsRaisedToIt) {
  // The maximum of 2 s is raised to 5 s; as 5 s is more than half of that, the delay stays there.
  RetryRun r = Retry({0s, 0s, 0s}, RetryConfig{5s, 2s, 0s});
  EXPECT_EQ(r.delays, (std::vector<std::chrono::nanoseconds>{5s, 5s, 5s}));
}

TEST(RunWithRetryTest, ContextEndingDuringARunReturnsSilently) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  log::ScopedCapture capture;
  int runs = 0;
  // Uses the real clock and sleeper; the cancel inside connect ends the loop before it would log
  // or pause.
  RunWithRetry(ctx, "feishu sdk websocket", {}, [&, cancel = cancel](const Context&) -> Error {
    ++runs;
    cancel();
    return Error::New("closed by cancel");
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(capture.Text(), "");
}

TEST(SleepCtxTest, EndedContextWinsAndZeroIsAtOnce) {
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(SleepCtx(ended, 0s));
  EXPECT_FALSE(SleepCtx(ended, 1h));
  EXPECT_TRUE(SleepCtx(Context::Background(), 0s));
  EXPECT_TRUE(SleepCtx(Context::Background(), -1s));
  EXPECT_TRUE(SleepCtx(Context::Background(), 1ms));
  // The 10 ms limit has to cut the hour's wait short, or the test would hang.
  auto [soon, stop] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(SleepCtx(soon, 1h));
  stop();
}

}  // namespace
}  // namespace kestrune::bot
