// The parallel side of tool batches; also built under ThreadSanitizer (make tsan).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent/tool_batch.h"
#include "agent/turn_test_util.h"

namespace kestrune::agent {
namespace {

using namespace testing;  // NOLINT: the test doubles
using namespace std::chrono_literals;

// Bounds a wait that must not hang; a healthy run finishes in milliseconds.
constexpr auto kNoHang = 60s;

// The arguments of call i: an object, as every tool's arguments must be.
std::string Num(int i) {
  return R"({"n":)" + std::to_string(i) + "}";
}

// Counts the calls in flight. Each call waits until the batch cannot put any more
// beside it (eight are in flight, or every call has started), so the largest
// overlap the runner allows is reached and seen.
struct Barrier {
  explicit Barrier(int total) : total(total) {}
  tool::ExecuteResult Enter(std::string_view args) {
    std::unique_lock lock(mu);
    ++started;
    ++in_flight;
    max_in_flight = std::max(max_in_flight, in_flight);
    cv.notify_all();
    bool ok =
        cv.wait_for(lock, kNoHang, [&] { return in_flight >= kMaxParallelToolCalls || started == total; });
    if (!ok) timed_out = true;
    --in_flight;
    cv.notify_all();
    return {"r" + std::string(args), {}};
  }
  std::mutex mu;
  std::condition_variable cv;
  int total;
  int started = 0, in_flight = 0, max_in_flight = 0;
  bool timed_out = false;
};

TEST(ToolBatchConcurrency, AtMostEightReadOnlyCallsInFlightAndResultsInCallOrder) {
  TurnFixture f;
  Barrier barrier(10);
  f.Add(std::make_shared<FuncTool>(
      "read", true, [&](const Context&, std::string_view args) { return barrier.Enter(args); }));
  std::vector<provider::ToolCall> calls;
  for (int i = 0; i < 10; ++i) calls.push_back(TC(std::to_string(i), "read", Num(i)));
  auto results = f.agent->executeBatch(Context(), calls);
  EXPECT_FALSE(barrier.timed_out);
  EXPECT_EQ(barrier.max_in_flight, 8);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(results[i], "r" + Num(i));
  auto res = f.sink->of(event::Kind::kToolResult);
  ASSERT_EQ(res.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(res[i].tool.id, std::to_string(i));
}

TEST(ToolBatchConcurrency, LaterCallsFinishFirstWithoutReordering) {
  TurnFixture f;
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  std::vector<std::string> completion;
  f.Add(std::make_shared<FuncTool>("read", true, [&](const Context&, std::string_view args) {
    std::unique_lock lock(mu);
    if (args == Num(0)) cv.wait_for(lock, kNoHang, [&] { return finished == 4; });  // the first ends last
    ++finished;
    completion.emplace_back(args);
    cv.notify_all();
    return tool::ExecuteResult{"r" + std::string(args), {}};
  }));
  std::vector<provider::ToolCall> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(TC(std::to_string(i), "read", Num(i)));
  auto results = f.agent->executeBatch(Context(), calls);
  EXPECT_EQ(completion.back(), Num(0));
  EXPECT_EQ(results,
            (std::vector<std::string>{"r" + Num(0), "r" + Num(1), "r" + Num(2), "r" + Num(3), "r" + Num(4)}));
}

TEST(ToolBatchConcurrency, CancellationStopsDispatchAndWaitsForRunningCalls) {
  TurnFixture f;
  auto [ctx, cancel] = WithCancel(Context());
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  f.Add(std::make_shared<FuncTool>("read", true,
                                   [&, cancel = cancel](const Context& call_ctx, std::string_view) {
                                     {
                                       std::unique_lock lock(mu);
                                       if (++started == 8)
                                         cancel();  // every slot is taken: the ninth and tenth never start
                                       cv.notify_all();
                                     }
                                     call_ctx.WaitFor(kNoHang);  // the call's context ends with the turn's
                                     return tool::ExecuteResult{"interrupted", {}};
                                   }));
  std::vector<provider::ToolCall> calls;
  for (int i = 0; i < 10; ++i) calls.push_back(TC(std::to_string(i), "read"));
  auto results = f.agent->executeBatch(ctx, calls);
  EXPECT_EQ(started, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], "interrupted");
  EXPECT_EQ(results[8], kCancelledBeforeExecution);
  EXPECT_EQ(results[9], kCancelledBeforeExecution);
  auto res = f.sink->of(event::Kind::kToolResult);
  EXPECT_FALSE(res[9].tool.duration_known);
  EXPECT_TRUE(res[0].tool.duration_known);
}

}  // namespace
}  // namespace kestrune::agent
