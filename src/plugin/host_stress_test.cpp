// Many tasks at once on one host and one server: adds of the same names, removals,
// status reads, listings, tool calls, gathering of prompts and resources, and calls of
// placeholders while their server starts. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "event/event.h"
#include "plugin/host.h"
#include "plugin/lazy.h"
#include "plugin/plugin_test_util.h"
#include "plugin/remote_tool.h"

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

TEST_F(HostStressTest, GatheringBesideAddsRemovalsAndReads) {
  ScopedEnv caps("FAKE_CAPS", R"({"tools":{},"prompts":{},"resources":{}})");
  auto started = testing::StartRoomy({Fake("one"), Fake("two")});
  ASSERT_TRUE(started.host->Failures().empty());
  HostPtr host = started.host;
  auto sink = std::make_shared<event::FuncSink>(
      [](const event::Event& e) { EXPECT_EQ(e.kind, event::Kind::kMCPSurfaceReady); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      if (i < 2) host->StartPhaseB(Context::Background(), sink);
      for (int round = 0; round < 20; ++round) {
        for (const Prompt& p : host->Prompts()) EXPECT_FALSE(p.server.empty());
        (void)host->Resources();
        (void)host->Servers();
      }
      if (i == 2) host->Remove("two");
      if (i == 3) (void)host->Add(Context::Background(), Fake("three"));
    });
  }
  for (auto& t : threads) t.join();
  // one and three are gathered once each; two may have been removed before its lists came.
  auto gathered = [&](std::string_view name) {
    auto prompts = host->Prompts();
    return std::count_if(prompts.begin(), prompts.end(), [&](const Prompt& p) { return p.server == name; });
  };
  for (int i = 0; i < 12000 && !(gathered("one") && gathered("three")); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(gathered("one"), 1);
  EXPECT_EQ(gathered("three"), 1);
  EXPECT_EQ(gathered("two"), 0);
  host->Close();
}

// Placeholders called from many turns while their server starts in the background:
// each call is told to wait or runs the real tool, and the real tools go into the
// registry exactly once.
TEST_F(HostStressTest, PlaceholderCallsRaceTheBackgroundStart) {
  ScopedEnv slow_init("FAKE_INIT_DELAY", "0.1");
  HostPtr host = Host::NewHost();
  auto reg = tool::NewRegistry();
  ServerLaunch launch = Fake();
  CachedSchema cache;
  cache.spec_hash = LaunchFingerprint(launch);
  cache.tools = {{"echo", "", Json::object(), true}};
  auto placeholders = LazyToolset(cache, host, reg, Context::Background(), true, launch);
  for (const auto& t : placeholders) reg->Add(t);
  const std::string waiting =
      "MCP server \"fake\" is still initializing \u2014 call this tool again on the next turn";
  std::atomic<int> ran = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Until the server is up, however long a loaded machine takes to start it.
      for (auto until = std::chrono::steady_clock::now() + proc::testing::kBound;
           std::chrono::steady_clock::now() < until;) {
        tool::ToolPtr t = i % 2 ? placeholders[0] : reg->Get("mcp__fake__echo");
        tool::ExecuteResult r = t->Execute(Context::Background(), R"({"text":"x"})");
        if (!r.err) {
          EXPECT_EQ(r.text, "x");
          ++ran;
          return;
        }
        ASSERT_EQ(r.err.Text(), waiting);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran, 8);
  tool::ToolPtr real = reg->Get("mcp__fake__echo");
  ASSERT_NE(dynamic_cast<const RemoteTool*>(real.get()), nullptr);
  // A swap that happened again would put the server's echo back.
  reg->RemovePrefix("mcp__fake__");
  EXPECT_EQ(placeholders[0]->Execute(Context::Background(), R"({"text":"y"})").text, "y");
  EXPECT_EQ(reg->Len(), 0u);
  std::string starts = Recorded("starts");
  EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1);
  host->Close();
}

}  // namespace
}  // namespace kestrune::plugin
