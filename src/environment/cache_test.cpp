#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "config/roots.h"
#include "environment/probe.h"
#include "environment/probe_test_util.h"

namespace kestrune::environment {
namespace {

using namespace std::chrono_literals;

// Each program appends a line to a counter file when it runs; "gated" waits for a
// gate file first, so a run can be held in progress for as long as a test needs.
class ProbeCache : public testing::ProbeTest {
 protected:
  ProbeCache() {
    Script(bin_, "alpha", "echo run >> '" + counter_ + "'; echo 'alpha 1'");
    Script(bin_, "gated",
           "echo run >> '" + counter_ + "'; while [ ! -e '" + gate_ +
               "' ]; do sleep 0.01; done; echo 'gated 2'");
  }
  size_t Runs() { return strings::Count(Read(counter_), "run"); }
  void WaitForRuns(size_t n) {
    for (int i = 0; i < 12000 && Runs() < n; ++i) std::this_thread::sleep_for(5ms);
  }
  void OpenGate() { std::ofstream(gate_) << ""; }

  const std::string bin_ = tmp_.Join("bin"), counter_ = tmp_.Join("counter"), gate_ = tmp_.Join("gate");
  FakeClock clock_;
  ProbeRunner runner_{{.clock = &clock_, .search_path = bin_}};
  const std::vector<std::string> probes_ = {"alpha --version", "gated"};
};

TEST_F(ProbeCache, OverlappingRunsShareOneExecutionAndTheCacheExpiresAt300Seconds) {
  std::vector<std::vector<ProbeResult>> got(4);
  {
    std::vector<std::jthread> callers;
    for (auto& slot : got) {
      callers.emplace_back([&] { slot = runner_.Run(Context::Background(), probes_, {}); });
    }
    WaitForRuns(2);
    OpenGate();
  }
  EXPECT_EQ(Runs(), 2u);
  for (const auto& r : got) {
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r, got[0]);
  }
  EXPECT_EQ(got[0][0].output, "alpha 1");
  EXPECT_EQ(got[0][1].output, "gated 2");

  clock_.Advance(299s);
  EXPECT_EQ(runner_.Run(Context::Background(), probes_, {}), got[0]);
  EXPECT_EQ(Runs(), 2u);
  clock_.Advance(1s);
  EXPECT_EQ(runner_.Run(Context::Background(), probes_, {}), got[0]);
  EXPECT_EQ(Runs(), 4u);
}

TEST_F(ProbeCache, ACancelledCallerStopsWaitingWithoutSpoilingTheSharedResult) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<ProbeResult> first;
  std::jthread caller([&, ctx = ctx] { first = runner_.Run(ctx, probes_, {}); });
  WaitForRuns(2);
  cancel();
  caller.join();
  ASSERT_EQ(first.size(), 2u);
  for (const auto& r : first) {
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.error, "context canceled");
  }
  OpenGate();
  auto second = runner_.Run(Context::Background(), probes_, {});
  ASSERT_EQ(second.size(), 2u);
  EXPECT_TRUE(second[0].found && second[1].found);
  EXPECT_EQ(Runs(), 2u);  // the cancelled caller's run went on and was shared
}

TEST_F(ProbeCache, OverridesAndDenyRootsAreTheRunsIdentity) {
  OpenGate();
  const std::string other =
      Script(tmp_.Join("other"), "alpha", "echo run >> '" + counter_ + "'; echo 'other 3'");
  ProbeOptions base{.deny_roots = {tmp_.Join("ws")}};
  runner_.Run(Context::Background(), probes_, base);
  EXPECT_EQ(Runs(), 2u);
  runner_.Run(Context::Background(), {" alpha --version ", "gated"}, {.deny_roots = {tmp_.Join("ws/./")}});
  EXPECT_EQ(Runs(), 2u);  // the same run written differently
  auto overridden = runner_.Run(Context::Background(), probes_,
                                {.overrides = {{"alpha", other}}, .deny_roots = {tmp_.Join("ws")}});
  EXPECT_EQ(Runs(), 4u);
  EXPECT_EQ(overridden[0].output, "other 3");
  runner_.Run(Context::Background(), probes_, {.deny_roots = {tmp_.Join("ws2")}});
  EXPECT_EQ(Runs(), 6u);
}

// Without the credential inventory nobody can tell which variables to keep from the
// probes, so none runs; the outcome is not kept, and a mended file takes effect at once.
TEST_F(ProbeCache, AnUnreadableCredentialInventoryRunsNothingAndIsNotKept) {
  OpenGate();
  const std::string config = config::UserConfigPath();
  ASSERT_FALSE(config.empty());
  std::filesystem::create_directories(std::filesystem::path(config).parent_path());
  std::ofstream(config) << "[broken\n";
  auto failed = runner_.Run(Context::Background(), probes_, {});
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& r : failed) {
    EXPECT_FALSE(r.found);
    EXPECT_TRUE(strings::HasPrefix(r.error, "prepare probe environment: ")) << r.error;
  }
  EXPECT_EQ(Runs(), 0u);
  std::ofstream(config) << "";
  auto mended = runner_.Run(Context::Background(), probes_, {});
  EXPECT_TRUE(mended[0].found && mended[1].found);
  EXPECT_EQ(Runs(), 2u);
}

}  // namespace
}  // namespace kestrune::environment
