#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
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

// A callback that throws, on whichever thread and at whichever point, leaves no
// thread running (one left would end the process) and its exception reaches the
// caller; no index runs twice, and none is begun after the failure was seen by all.
TEST(Parallel, AThrowingCallbackJoinsEveryThreadAndPassesTheExceptionOn) {
  struct Case {
    const char* name;
    size_t n;
    size_t throw_at;  // n for none
    bool beside_throws;
  } cases[] = {
      {"the first index, shared work", 1000, 0, false},
      {"a late index, shared work", 1000, 997, false},
      {"on the calling thread alone", 10, 3, false},
      {"beside", 1000, 1000, true},
      {"beside and an index", 1000, 500, true},
  };
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> runs(c.n);
    std::string caught;
    try {
      ParallelFor(c.n, 16, 8,
                  [&](size_t i) {
                    runs[i].fetch_add(1);
                    if (i == c.throw_at) throw std::runtime_error("index " + std::to_string(i));
                  },
                  [&] {
                    if (c.beside_throws) throw std::runtime_error("beside");
                  });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    if (c.beside_throws) {
      EXPECT_TRUE(caught == "beside" || caught == "index " + std::to_string(c.throw_at)) << c.name << ": " << caught;
    } else {
      EXPECT_EQ(caught, "index " + std::to_string(c.throw_at)) << c.name;
    }
    for (size_t i = 0; i < c.n; ++i) EXPECT_LE(runs[i].load(), 1) << c.name << " " << i;
  }
}

}  // namespace
}  // namespace kestrune
