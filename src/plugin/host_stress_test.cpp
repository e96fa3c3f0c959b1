// Many tasks at once on one host and one server: adds of the same names, removals,
// status reads, listings and tool calls. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plugin/host.h"
#include "plugin/plugin_test_util.h"

namespace kestrune::plugin {
namespace {

using namespace std::chrono_literals;

class HostStressTest : public testing::PluginTest {};

TEST_F(HostStressTest, ParallelAddsRemovalsAndStatusReads) {
  HostPtr host = Host::NewHost();
  std::atomic<int> added = 0, joined_or_connected = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "s" + std::to_string(i % 3);
      for (int round = 0; round < 3; ++round) {
        auto tools = host->Add(Context::Background(), Fake(name));
        if (tools)
          ++added;
        else if (IsServerAlreadyConnected(tools.error()))
          ++joined_or_connected;
        else
          ADD_FAILURE() << tools.error().Text();
        (void)host->Servers();
        (void)host->ConnectingServers();
        (void)host->Failures();
        if (round == 1 && i < 3) host->Remove(name);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(added, 0);
  EXPECT_EQ(added + joined_or_connected, 24);
  host->Close();
}

TEST_F(HostStressTest, ParallelCallsAndListingsOnOneServer) {
  auto started = Host::Start(Context::Background(), {Fake("one"), Fake("two")}, {.concurrency = 2});
  ASSERT_FALSE(started.err);
  tool::ToolPtr echo;
  for (const auto& t : started.tools) {
    if (t->Name() == "mcp__one__echo") echo = t;
  }
  ASSERT_TRUE(echo);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        const std::string text = std::to_string(i) + ":" + std::to_string(round);
        tool::ExecuteResult r = echo->Execute(Context::Background(), R"({"text":")" + text + R"("})");
        EXPECT_EQ(r.text, text) << r.err.Text();
        auto tools = started.host->ToolsFor(Context::Background(), i % 2 ? "one" : "two");
        EXPECT_TRUE(tools.has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  started.host->Close();
}

}  // namespace
}  // namespace kestrune::plugin
