/*
 * Runs hosts against fake stdio servers and checks start order, the concurrency cap, time-outs,
 * shared starts, failure records and closing. The fake servers leave records, read with Recorded,
 * that show how often and how many at once they were started. Tests that need two operations to
 * overlap lengthen the server's start with FAKE_INIT_DELAY and then poll until the wanted state is
 * seen, because a fixed sleep would fail on a loaded machine. The polling loops are bounded, so a
 * start that never comes ends in a failed expectation and not in a hang.
 */
#include "plugin/host.h"

#include <gtest/gtest.h>

#include <future>

#include "base/strings.h"
#include "plugin/plugin_test_util.h"
#include "plugin/schema_cache.h"
#include "plugin/startup_stats.h"

namespace kestrune::plugin {
namespace {

using namespace std::chrono_literals;

class HostTest : public testing::PluginTest {
 protected:
  // A launch whose command does not exist, so that its start fails without any delay being set.
  ServerLaunch Broken(std::string name) const {
    ServerLaunch launch = Fake(std::move(name));
    launch.command = base_ + "/missing-server";
    return launch;
  }
  // The full names of the tools whose last part is raw, in their given order: for "echo",
  // "mcp__b__echo" is kept because it ends with "__echo".
  std::vector<std::string> Names(const std::vector<tool::ToolPtr>& tools, std::string_view raw) {
    std::vector<std::string> out;
    for (const auto& t : tools) {
      if (t->Name().ends_with(std::string("__") + std::string(raw))) out.push_back(t->Name());
    }
    return out;
  }
  int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }
};

// An empty launch list still gives a usable host. In the second start "b" stands before "a", so a
// host that sorted by name, or listed servers as they came up, could not pass reliably.
TEST_F(HostTest, StartKeepsSpecOrderAndRecordsAFailingMiddleServer) {
  auto empty = Host::Start(Context::Background(), {}, {});
  ASSERT_TRUE(empty.host);
  EXPECT_TRUE(empty.host->ServerNames().empty());
  EXPECT_FALSE(empty.err);

  // A concurrency of -1 lies outside 1..3, so all three launches start at once.
  auto started =
      Host::Start(Context::Background(), {Fake("b"), Broken("mid"), Fake("a")}, {.concurrency = -1});
  ASSERT_FALSE(started.err) << started.err.Text();
  EXPECT_EQ(started.host->ServerNames(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(Names(started.tools, "echo"), (std::vector<std::string>{"mcp__b__echo", "mcp__a__echo"}));
  const auto failures = started.host->Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].name, "mid");
  EXPECT_EQ(failures[0].transport, "stdio");
  EXPECT_TRUE(failures[0].error.starts_with("start plugin \"mid\": ")) << failures[0].error;
  const auto servers = started.host->Servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].tools, static_cast<int>(servers[0].tool_list.size()));
  EXPECT_GT(servers[0].tools, 0);
  started.host->Close();
}

// Both broken servers fail and may do so in either order; the error must still be that of the one
// earlier in the list, "first".
TEST_F(HostTest, AbortOnErrorGivesTheEarlierSpecsErrorAndClosesTheRest) {
  auto started = Host::Start(Context::Background(), {Fake("ok"), Broken("first"), Broken("second")},
                             {.abort_on_error = true});
  EXPECT_FALSE(started.host);
  EXPECT_TRUE(started.tools.empty());
  EXPECT_TRUE(started.err.Text().starts_with("start plugin \"first\": ")) << started.err.Text();
  // The started server was closed: TearDown finds no child.
}

TEST_F(HostTest, TheConcurrencyCapHoldsAndTheTimeoutEndsOnlyTheSlowStart) {
  // Long enough that two starts overlap however slowly a loaded machine starts them.
  ScopedEnv slow_init("FAKE_INIT_DELAY", "1");
  std::vector<ServerLaunch> launches;
  for (const char* name : {"s1", "s2", "s3", "s4", "s5"}) launches.push_back(Fake(name));
  auto started = Host::Start(Context::Background(), launches, {.concurrency = 2});
  ASSERT_FALSE(started.err);
  EXPECT_EQ(started.host->ServerNames().size(), 5u);
  int most = 0;
  // One number per line; the largest is the peak of simultaneous starts. The piece after the last
  // line end is empty and has to be skipped, as std::stoi throws on it. Exactly 2 proves that the
  // cap held and also that starts did run side by side.
  for (const auto& n : strings::Split(Recorded("concurrent"), "\n")) {
    if (!n.empty()) most = std::max(most, std::stoi(n));
  }
  EXPECT_EQ(most, 2);
  started.host->Close();

  ServerLaunch stuck = Fake("stuck", base_ + "/other");
  std::filesystem::create_directories(base_ + "/other");
  // Set on this launch alone, so it outlasts the 15 s time-out while "quick" keeps the shorter
  // delay from the scoped variable.
  stuck.env["FAKE_INIT_DELAY"] = "60";
  // Room for the quick start on a loaded machine.
  auto bounded = Host::Start(Context::Background(), {stuck, Fake("quick")}, {.per_plugin_timeout = 15s});
  ASSERT_FALSE(bounded.err);
  EXPECT_EQ(bounded.host->ServerNames(), (std::vector<std::string>{"quick"}));
  ASSERT_EQ(bounded.host->Failures().size(), 1u);
  EXPECT_TRUE(bounded.host->Failures()[0].error.starts_with("start plugin \"stuck\": "))
      << bounded.host->Failures()[0].error;
  bounded.host->Close();  // waits for the statistics and caches
  // Every attempt is timed, the stuck one at least at its time-out; only a listing is cached.
  const auto stuck_ms = loadStats(statsPath("stuck")).samples_ms;
  ASSERT_EQ(stuck_ms.size(), 1u);
  EXPECT_GE(stuck_ms[0], 15000);
  EXPECT_EQ(loadStats(statsPath("quick")).samples_ms.size(), 1u);
  EXPECT_FALSE(LoadCachedSchema("stuck", LaunchFingerprint(stuck)).has_value());
  EXPECT_TRUE(LoadCachedSchema("quick", LaunchFingerprint(Fake("quick"))).has_value());
}

// Covers the three ways an Add can meet a name in use: joining a start in flight, finding the
// server connected, and giving up while waiting for another caller's start.
TEST_F(HostTest, TwoAddsOfOneNameStartItOnce) {
  ScopedEnv slow_init("FAKE_INIT_DELAY", "0.3");
  HostPtr host = Host::NewHost();
  auto first =
      std::async(std::launch::async, [&] { return host->Add(Context::Background(), Fake("shared")); });
  // The second Add must come after the name is listed as connecting and before the start ends;
  // once the server is connected it would get the already-connected error instead of the tools.
  // The delay of 0.3 keeps that window open.
  for (int i = 0; i < 30000 && host->ConnectingServers().empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(host->ConnectingServers(), (std::vector<std::string>{"shared"}));
  auto second =
      std::async(std::launch::async, [&] { return host->Add(Context::Background(), Fake("shared")); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(a->size(), b->size());
  // The same pointer, not just an equal tool: the joiner receives the outcome of the first
  // caller's start.
  EXPECT_EQ((*a)[0], (*b)[0]);
  EXPECT_EQ(Lines(Recorded("starts")), 1);
  EXPECT_TRUE(host->ConnectingServers().empty());

  auto third = host->Add(Context::Background(), Fake("shared"));
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(IsServerAlreadyConnected(third.error()));
  EXPECT_EQ(third.error().Text(), "plugin server already connected: \"shared\"");
  auto tools = host->ToolsFor(Context::Background(), "shared");
  ASSERT_TRUE(tools.has_value());
  EXPECT_EQ(tools->size(), a->size());
  EXPECT_EQ(host->ToolsFor(Context::Background(), "nobody").error().Text(),
            "client \"nobody\" not found on shared host");

  // A joiner whose context ends first gets its own context's error.
  auto leader =
      std::async(std::launch::async, [&] { return host->Add(Context::Background(), Fake("later")); });
  for (int i = 0; i < 30000 && host->ConnectingServers().size() < 1; ++i) std::this_thread::sleep_for(2ms);
  // 20 ms run out well within the delayed start. Only the joiner's wait ends; the start belongs to
  // the leader, which must still succeed.
  CancelableContext impatient = WithTimeout(Context::Background(), 20ms);
  auto joined = host->Add(impatient.ctx, Fake("later"));
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().SameAs(kErrDeadlineExceeded)) << joined.error().Text();
  EXPECT_TRUE(leader.get().has_value());
  host->Close();
}

// Goes through one host's life in order: failure records, removal, then what a closed host still
// answers.
TEST_F(HostTest, RemoveFailureRecordsAndClose) {
  HostPtr host = Host::NewHost();
  ASSERT_TRUE(host->Add(Context::Background(), Fake("github")).has_value());
  // A record may exist for a connected server. The third call reuses the name of the first, so two
  // records remain, with github still in front and its 600 bytes cut to 500 plus "...".
  host->RecordFailure(Fake("github"), Error::New("old"));
  host->RecordFailure(Broken("other"), Error::New("first\n  error\t text "));
  host->RecordFailure(Fake("github"), Error::New(std::string(600, 'e')));
  auto failures = host->Failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].name, "github");  // replaced in place
  EXPECT_EQ(failures[0].error, std::string(500, 'e') + "...");
  EXPECT_EQ(failures[1].error, "first error text");

  EXPECT_FALSE(host->Remove("unknown").ok);
  Removed removed = host->Remove("github");
  EXPECT_TRUE(removed.ok);
  EXPECT_EQ(removed.prefix, "mcp__github__");
  EXPECT_FALSE(host->HasClient("github"));
  EXPECT_EQ(host->Failures().size(), 1u);  // github's record went with it
  host->ClearFailure("other");
  EXPECT_TRUE(host->Failures().empty());

  ASSERT_TRUE(host->Add(Context::Background(), Fake("kept")).has_value());
  host->Close();
  host->Close();
  // A closed host refuses Add and ToolsFor with the same error, yet ServerNames goes on listing
  // the servers it had.
  EXPECT_EQ(host->Add(Context::Background(), Fake("late")).error().Text(), "plugin host is closed");
  EXPECT_EQ(host->ToolsFor(Context::Background(), "kept").error().Text(), "plugin host is closed");
  EXPECT_EQ(host->ServerNames(), (std::vector<std::string>{"kept"}));
  EXPECT_FALSE(host->beginDeferredSpawn());
  CancelableContext lazy = WithCancel(Context::Background());
  // Close has already run and will not call this cancel later, so registering it must cancel at
  // once; otherwise the lazy start's context would stay open.
  host->registerDeferredCancel(lazy.cancel);
  EXPECT_TRUE(lazy.ctx.Done());
}

// Close has to cancel the registered lazy starts before it waits for them. The thread here calls
// endDeferredSpawn only after its context is cancelled, so the opposite order would never return.
TEST_F(HostTest, CloseEndsLazyStartsFirstAndAnAddInFlightLeavesNoProcess) {
  HostPtr host = Host::NewHost();
  CancelableContext lazy = WithCancel(Context::Background());
  host->registerDeferredCancel(lazy.cancel);
  // Counted before the thread runs, so that Close cannot miss it; each successful begin needs one
  // endDeferredSpawn.
  ASSERT_TRUE(host->beginDeferredSpawn());
  std::thread lazy_start([&] {
    lazy.ctx.Wait();  // a lazy start that ends with its lifetime
    host->endDeferredSpawn();
  });

  ScopedEnv slow_init("FAKE_INIT_DELAY", "0.3");
  auto adding =
      std::async(std::launch::async, [&] { return host->Add(Context::Background(), Fake("inflight")); });
  // Waits for the server's own record of its start, so that Close falls between the launch of the
  // process and the end of its delayed initialization.
  for (int i = 0; i < 30000 && Recorded("starts").empty(); ++i) std::this_thread::sleep_for(2ms);
  host->Close();
  lazy_start.join();
  auto added = adding.get();
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Text(), "plugin host is closed");
  EXPECT_TRUE(host->ServerNames().empty());
}

// A host holds a name only once, so six hosts are needed to show that the cap counts over the
// whole process: four adds succeed and two are refused.
TEST_F(HostTest, AtMostFourCodeGraphServersInTheProcessWhateverTheHosts) {
  std::vector<HostPtr> hosts;
  for (int i = 0; i < 6; ++i) hosts.push_back(Host::NewHost());
  std::vector<std::future<Result<std::vector<tool::ToolPtr>>>> adds;
  // The tasks refer to the elements of hosts, which must not grow or shrink until every result has
  // been taken.
  for (auto& host : hosts)
    adds.push_back(
        std::async(std::launch::async, [&] { return host->Add(Context::Background(), Fake("codegraph")); }));
  int started = 0;
  for (auto& add : adds) {
    auto r = add.get();
    if (r) {
      ++started;
      continue;
    }
    EXPECT_TRUE(r.error().Text().starts_with("codegraph: 4 instances already running (cap 4)"))
        << r.error().Text();
  }
  EXPECT_EQ(started, 4);
  HostPtr running, refused;
  // Ends with one host of each sort, the last found. Closing the running one brings the count from
  // 4 to 3, so the refused host's next Add fits under the cap; its earlier refusal does not stand
  // in the way.
  for (auto& host : hosts) (host->HasClient("codegraph") ? running : refused) = host;
  running->Close();
  EXPECT_TRUE(refused->Add(Context::Background(), Fake("codegraph")).has_value());
  for (auto& host : hosts) host->Close();
}

}  // namespace
}  // namespace kestrune::plugin
