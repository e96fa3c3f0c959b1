/*
 * Runs the placeholders against a fake server process and checks each way a start can go: inside a
 * call, in the background, timed out, failed, on a closed host and on a server already connected.
 * The fixture gives each test its own registry, into which Lazy puts the placeholders as a real
 * caller would. Tests tell a placeholder from the real tool by its type, as both have the same
 * name, and count the processes started from a file of recorded starts.
 */
#include "plugin/lazy.h"

#include <gtest/gtest.h>

#include "plugin/plugin_test_util.h"
#include "plugin/remote_tool.h"
#include "plugin/startup_stats.h"

namespace kestrune::plugin {
namespace {

using namespace std::chrono_literals;

// The model-facing name of the tool "echo" of the server "fake".
constexpr char kEcho[] = "mcp__fake__echo";

class LazyTest : public testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    reg_ = tool::NewRegistry();
  }
  // A cache of echo and of a tool the server no longer offers.
  static CachedSchema Cache(const ServerLaunch& launch) {
    CachedSchema c;
    c.spec_hash = LaunchFingerprint(launch);
    // echo is cached as read-only with a schema; gone has a null schema, which makes its
    // placeholder fall back to the any-object schema.
    c.tools = {{"echo", "cached echo", Json::parse(R"({"type":"object"})"), true},
               {"gone", "", Json(), false}};
    return c;
  }
  std::vector<tool::ToolPtr> Lazy(const HostPtr& host, std::optional<CachedSchema> cached, bool now,
                                  const ServerLaunch& launch, LazyOptions options = {}) {
    auto tools = LazyToolset(cached, host, reg_, Context::Background(), now, launch, options);
    for (const auto& t : tools) reg_->Add(t);
    return tools;
  }
  // The cast fails for a LazyTool, so this tells whether the swap has taken place.
  static bool IsReal(const tool::ToolPtr& t) { return dynamic_cast<const RemoteTool*>(t.get()) != nullptr; }
  // Waits, bounded, for the registry to hold the server's real echo.
  bool Swapped() const {
    // 12000 waits of 5 ms give the swap at least 60 seconds.
    for (int i = 0; i < 12000 && !IsReal(reg_->Get(kEcho)); ++i) std::this_thread::sleep_for(5ms);
    return IsReal(reg_->Get(kEcho));
  }
  static tool::ExecuteResult Echo(const tool::ToolPtr& t, const std::string& text = "hi") {
    return t->Execute(Context::Background(), R"({"text":")" + text + R"("})");
  }
  // Waits, bounded, for the lazy start to have written the cache of launch.
  static std::optional<CachedSchema> Written(const ServerLaunch& launch) {
    // The cache is written after the swap, so a test that has just seen the real tools may still
    // be ahead of the file.
    proc::testing::Eventually([&] { return LoadCachedSchema(launch.name, LaunchFingerprint(launch)).has_value(); });
    return LoadCachedSchema(launch.name, LaunchFingerprint(launch));
  }
  size_t Starts() const {
    std::string s = Recorded("starts");
    // The recording holds one line per start, so the newlines are the number of starts.
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  }

  std::shared_ptr<tool::Registry> reg_;
};

TEST_F(LazyTest, AStartLeavesTheCacheThatAFirstCallStartsFrom) {
  ServerLaunch launch = Fake();
  // Gives one tool its read-only mark from the launch rather than from the server, so the
  // comparisons below cover that source as well.
  launch.read_only_tool_names = {"write"};
  auto started = Host::Start(Context::Background(), {launch}, {});
  ASSERT_FALSE(started.err);
  started.host->Close();  // waits for its writes
  EXPECT_EQ(loadStats(statsPath("fake")).samples_ms.size(), 1u);
  auto cached = LoadCachedSchema("fake", LaunchFingerprint(launch));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->capabilities, (std::map<std::string, bool>{{"prompts", false}, {"resources", false}}));
  ASSERT_EQ(cached->tools.size(), started.tools.size());

  HostPtr host = Host::NewHost();
  // start_now is false, so the server stays down until the first Echo.
  auto tools = Lazy(host, cached, false, launch);
  ASSERT_EQ(tools.size(), started.tools.size());
  for (size_t i = 0; i < tools.size(); ++i) {
    const tool::ToolPtr& real = started.tools[i];
    EXPECT_EQ(tools[i]->Name(), real->Name());
    EXPECT_EQ(tools[i]->Schema(), real->Schema()) << real->Name();
    EXPECT_EQ(tools[i]->ReadOnly(), real->ReadOnly()) << real->Name();
    EXPECT_EQ(tool::UntrustedReadOnly(*tools[i]), tool::UntrustedReadOnly(*real)) << real->Name();
    EXPECT_EQ(tool::As<tool::MCPMetadata>(*tools[i])->MCPRawToolName(),
              tool::As<tool::MCPMetadata>(*real)->MCPRawToolName());
  }
  EXPECT_EQ(Starts(), 1u);  // building the placeholders starts nothing

  // Goes through firstCall: this one call starts the server, swaps the tools in and returns the
  // real answer.
  tool::ExecuteResult r = Echo(reg_->Get(kEcho));
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text, "hi");
  EXPECT_EQ(Starts(), 2u);
  // No waiting is needed, because firstCall swaps before it runs the tool.
  EXPECT_TRUE(IsReal(reg_->Get(kEcho)));
  EXPECT_TRUE(IsReal(reg_->Get("mcp__fake__write")));
  host->Close();
}

TEST_F(LazyTest, ABackgroundStartSwapsInTheRealTools) {
  // Keeps the server in its handshake for 0.3 seconds, so that the first Echo below finds it still
  // starting.
  ScopedEnv slow_init("FAKE_INIT_DELAY", "0.3");
  HostPtr host = Host::NewHost();
  ServerLaunch launch = Fake();
  auto tools = Lazy(host, Cache(launch), true, launch);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]->Description(), "cached echo");
  // The second cached tool has no schema of its own.
  EXPECT_EQ(tools[1]->Schema(), R"({"type":"object"})");
  EXPECT_EQ(Echo(tools[0]).err.Text(),
            "MCP server \"fake\" is still initializing \u2014 call this tool again on the next turn");
  ASSERT_TRUE(Swapped());
  EXPECT_EQ(Echo(tools[0]).text, "hi");  // the placeholder a turn still holds
  // The tool the server no longer offers stays, saying why; the others work.
  tool::ExecuteResult gone = reg_->Get("mcp__fake__gone")->Execute(Context::Background(), "{}");
  EXPECT_EQ(gone.err.Text(),
            "MCP server \"fake\" did not expose tool \"mcp__fake__gone\" (the cached schema may be stale)");
  EXPECT_EQ(Echo(reg_->Get(kEcho), "real").text, "real");
  // The lazy start rewrote the cache from what the server offers.
  auto cached = Written(launch);
  ASSERT_TRUE(cached.has_value());
  // A lazy start saves tools only, unlike Host::Start, whose cache in the test above lists
  // capabilities.
  EXPECT_TRUE(cached->capabilities.empty());
  // More than the two entries made by Cache, so the file comes from the live server.
  EXPECT_GT(cached->tools.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(statsPath("fake")));  // only Start records durations
  host->Close();
}

TEST_F(LazyTest, WithoutACacheTheConnectTool) {
  HostPtr host = Host::NewHost();
  ServerLaunch launch = Fake();
  auto tools = Lazy(host, std::nullopt, false, launch);
  ASSERT_EQ(tools.size(), 1u);
  const tool::ToolPtr connect = tools[0];
  EXPECT_EQ(connect->Name(), "mcp__fake__connect");
  EXPECT_EQ(
      connect->Description(),
      "Connect MCP server \"fake\". Call this once to drive the handshake; the server's real tools become "
      "available on the next turn.");
  EXPECT_EQ(connect->Schema(), R"({"type":"object"})");
  EXPECT_FALSE(connect->ReadOnly());
  EXPECT_EQ(Starts(), 0u);
  // The first call only begins the background start and says so.
  EXPECT_EQ(connect->Execute(Context::Background(), "{}").err.Text(),
            "MCP server \"fake\" is initializing on first use \u2014 call again on the next turn for its "
            "real tools");
  ASSERT_TRUE(Swapped());
  EXPECT_EQ(reg_->Get("mcp__fake__connect"), nullptr);
  // The connect tool still held here finds the server ready, but no real tool has its name.
  EXPECT_EQ(
      connect->Execute(Context::Background(), "{}").err.Text(),
      "MCP server \"fake\" did not expose tool \"mcp__fake__connect\" (the cached schema may be stale)");
  EXPECT_TRUE(Written(launch).has_value());
  host->Close();
}

TEST_F(LazyTest, AHandshakeTimeOutLeavesItIdle) {
  HostPtr host = Host::NewHost();
  ServerLaunch launch = Fake();
  // A 30 second delay against a 200 ms limit, so the handshake cannot finish in time.
  launch.env["FAKE_INIT_DELAY"] = "30";
  auto tools = Lazy(host, Cache(launch), false, launch, {.handshake_timeout = 200ms});
  // Neither failed nor still starting: each call starts again.
  for (int call = 1; call <= 2; ++call)
    EXPECT_EQ(Echo(tools[0]).err.Text(),
              "MCP server \"fake\" startup timed out \u2014 retry this tool on a later turn");
  // A time-out is no recorded failure, since the server may be tried again.
  EXPECT_TRUE(host->Failures().empty());
  host->Close();
}

TEST_F(LazyTest, AFailedStartAndAClosedHost) {
  HostPtr host = Host::NewHost();
  ServerLaunch broken = Fake("broken");
  // The program does not exist, so the start fails with an error other than a time-out.
  broken.command = base_ + "/missing-server";
  auto tools = Lazy(host, Cache(broken), false, broken);
  const std::string first = Echo(tools[0]).err.Text();
  EXPECT_TRUE(first.starts_with("MCP server \"broken\" failed to start: ")) << first;
  // Both placeholders share one spawn: the second call repeats the stored error without a new
  // start, which is why the host lists one failure.
  EXPECT_EQ(Echo(tools[1]).err.Text(), first);  // failed for good
  ASSERT_EQ(host->Failures().size(), 1u);
  EXPECT_EQ(host->Failures()[0].name, "broken");

  host->Close();
  const std::string closed = "MCP server \"fake\" failed to start: plugin host is closed";
  // Four cases reach the closed host by different routes: a background start at once, a first call
  // with a cache, or the connect tool. All must give the same text.
  for (bool now : {false, true}) {
    for (bool cached : {false, true}) {
      auto late = LazyToolset(cached ? std::optional(Cache(Fake())) : std::nullopt, host, reg_,
                              Context::Background(), now, Fake());
      EXPECT_EQ(Echo(late[0]).err.Text(), closed) << now << cached;
    }
  }
  EXPECT_EQ(Starts(), 0u);
}

TEST_F(LazyTest, AServerAlreadyConnectedIsUsed) {
  HostPtr host = Host::NewHost();
  ServerLaunch launch = Fake();
  // The server is running before the placeholders exist, so the first call meets the
  // already-connected error and takes over the existing tools.
  ASSERT_TRUE(host->Add(Context::Background(), launch).has_value());
  auto tools = Lazy(host, Cache(launch), false, launch);
  EXPECT_EQ(Echo(tools[0]).text, "hi");
  EXPECT_TRUE(IsReal(reg_->Get(kEcho)));

  // The same error again, now through a background start without a cache. It needs a registry of
  // its own, because reg_ already holds the real echo.
  std::shared_ptr<tool::Registry> other = tool::NewRegistry();
  for (const auto& t : LazyToolset(std::nullopt, host, other, Context::Background(), true, launch))
    other->Add(t);
  // Without a cache no placeholder is called echo, so the first hit must be the real tool.
  for (int i = 0; i < 12000 && !other->Get(kEcho); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(IsReal(other->Get(kEcho)));
  // Neither route launched a second process.
  EXPECT_EQ(Starts(), 1u);
  host->Close();
}

}  // namespace
}  // namespace kestrune::plugin
