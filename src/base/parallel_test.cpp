#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

TEST(Parallel, CoresFromCpuMax) {
  struct Case {
    const char* text;
    std::optional<size_t> cores;
  } cases[] = {
      {"max 100000\n", std::nullopt},  {"200000 100000\n", 2}, {"150000 100000", 2}, {"50000 100000", 1},
      {"100000 100000", 1},            {"", std::nullopt},      {"garbage", std::nullopt},
      {"0 100000", std::nullopt},      {"100000 0", std::nullopt}, {"-1 100000", std::nullopt},
      {"12x 100000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CoresFromCpuMax(c.text), c.cores) << c.text;
  EXPECT_GE(UsableCores(), 1u);
}

// Every index exactly once, whether the work stays on the calling thread or is
// shared; beside() once, on the calling thread.
TEST(Parallel, EachIndexRunsOnceAndBesideOnTheCallingThread) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{1000}}) {
    std::vector<std::atomic<int>> runs(n);
    int beside = 0;
    const auto caller = std::this_thread::get_id();
    std::thread::id beside_on;
    ParallelFor(n, 16, 8, [&](size_t i) { runs[i].fetch_add(1); },
                [&] {
                  ++beside;
                  beside_on = std::this_thread::get_id();
                });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << n << " " << i;
    EXPECT_EQ(beside, 1);
    EXPECT_EQ(beside_on, caller);
  }
}

}  // namespace
}  // namespace kestrune
