#include "plugin/transport_stdio.h"

#include <gtest/gtest.h>

#include "plugin/codegraph_limit.h"
#include "plugin/jsonrpc.h"
#include "plugin/plugin_test_util.h"

namespace kestrune::plugin {
namespace {

using namespace std::chrono_literals;

std::string TextOf(const Result<std::string>& raw) {
  if (!raw) return "error: " + raw.error().Text();
  return (*ParseJson(*raw))["content"][0]["text"].get<std::string>();
}

class StdioTransportTest : public testing::PluginTest {
 protected:
  StdioOptions Quick() const {
    StdioOptions options;
    options.stderr_grace = 200ms;
    options.close_wait = 2s;
    return options;
  }
  TransportPtr Open(const ServerLaunch& launch, StdioOptions options) {
    auto t = newStdioTransport(Context::Background(), launch, options);
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t ? *t : nullptr;
  }
  // Opens a server and waits, however long a loaded machine takes to start it, until
  // it answers, so that a call's short deadline bounds only what that call is about.
  TransportPtr OpenAnswering(const ServerLaunch& launch, StdioOptions options) {
    TransportPtr t = Open(launch, options);
    if (t) {
      EXPECT_EQ(TextOf(CallTool(*t, "echo", 60s, {{"text", "up"}})), "up");
    }
    return t;
  }
  // A call that should be answered waits as long as a loaded machine may need.
  Result<std::string> CallTool(Transport& t, const std::string& name,
                               Duration timeout = proc::testing::kBound, Json args = Json::object()) {
    CancelableContext ctx = WithTimeout(Context::Background(), timeout);
    auto r = t.Call(ctx.ctx, "tools/call", {{"name", name}, {"arguments", args}});
    ctx.cancel();
    return r;
  }
};

TEST_F(StdioTransportTest, CallsAreMatchedByIdWhateverElseTheServerPrints) {
  TransportPtr t = Open(Fake(), Quick());
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->Notify(Context::Background(), "notifications/initialized", Json::object()));
  // An answer to another id, a server request, a notification and junk come first.
  EXPECT_EQ(TextOf(CallTool(*t, "late")), "on time");
  // The stray answer reached no one.
  EXPECT_EQ(TextOf(CallTool(*t, "echo", proc::testing::kBound, {{"text", "next"}})), "next");

  auto rpc = CallTool(*t, "rpc_error");
  ASSERT_FALSE(rpc.has_value());
  EXPECT_EQ(rpc.error().Text(), "plugin \"fake\": rpc error -32602: bad params");
  EXPECT_NE(rpc.error().As<RPCError>(), nullptr);

  // Ids start at 1 and grow per call; the notification carried none.
  const std::string requests = Recorded("requests");
  EXPECT_TRUE(requests.starts_with(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"
                                   "\n"
                                   R"({"jsonrpc":"2.0","id":1,"method":"tools/call")"))
      << requests;
  EXPECT_NE(requests.find(R"("id":3,)"), std::string::npos);
  t->Close();
  t->Close();
}

TEST_F(StdioTransportTest, ALateAnswerNeverReachesTheNextCall) {
  TransportPtr t = Open(Fake(), Quick());
  ASSERT_TRUE(t);
  auto slow = CallTool(*t, "slow", 100ms, {{"seconds", 0.3}});
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().SameAs(kErrDeadlineExceeded)) << slow.error().Text();
  EXPECT_EQ(TextOf(CallTool(*t, "echo", proc::testing::kBound, {{"text", "mine"}})), "mine");
}

TEST_F(StdioTransportTest, AServerThatEndsExplainsItselfWithItsStderrTail) {
  struct Case {
    std::string tool;
    std::string want;
  } cases[] = {
      {"die", "plugin \"fake\": read: EOF: stderr: dying now"},
      {"close_stdout", "plugin \"fake\": read: EOF: stderr: closed my output"},
  };
  for (const auto& c : cases) {
    TransportPtr t = OpenAnswering(Fake(), Quick());
    ASSERT_TRUE(t);
    const auto start = std::chrono::steady_clock::now();
    auto r = CallTool(*t, c.tool, 2s);
    ASSERT_FALSE(r.has_value()) << c.tool;
    // A server that keeps running after closing its output holds the call no longer
    // than its deadline and the grace.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s) << c.tool;
    if (c.tool == "die")
      EXPECT_EQ(r.error().Text(), c.want);
    else
      EXPECT_TRUE(r.error().Text().starts_with("plugin \"fake\": read: EOF")) << r.error().Text();
    // Every later call fails at once with the same read error.
    auto again = CallTool(*t, "echo", 500ms);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().Text().starts_with("plugin \"fake\": read: EOF")) << again.error().Text();
    t->Close();
  }
}

TEST_F(StdioTransportTest, AFloodOfStderrLeavesExactlyTheLastBytes) {
  TransportPtr t = Open(Fake(), Quick());
  ASSERT_TRUE(t);
  auto r = CallTool(*t, "flood");
  ASSERT_FALSE(r.has_value());
  std::string flood = std::string(3616, 'x');
  for (int i = 0; i < 3276; ++i) flood += Sprintf("%05d", i);
  flood += "TAIL";
  EXPECT_EQ(r.error().Text(),
            "plugin \"fake\": read: EOF: stderr: " + flood.substr(flood.size() - kStderrTailLimit));
}

TEST_F(StdioTransportTest, AnEndlessLineEndsTheReadLoopAtTheCap) {
  StdioOptions options = Quick();
  options.max_line = 1 << 20;
  TransportPtr t = OpenAnswering(Fake(), options);
  ASSERT_TRUE(t);
  auto r = CallTool(*t, "endless");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "plugin \"fake\": read: line longer than 1048576 bytes");
  // The server that can no longer be answered is ended by the cap, not left writing
  // until Close.
  EXPECT_TRUE(testing::GoneSoon(std::stoi(Recorded("starts"))));
  t->Close();
}

TEST_F(StdioTransportTest, CloseKillsTheWholeGroupAndReleasesTheSlotOnce) {
  const int before = codeGraphSlotsInUse();
  TransportPtr t = Open(Fake("codegraph"), Quick());
  ASSERT_TRUE(t);
  EXPECT_EQ(codeGraphSlotsInUse(), before + 1);
  const pid_t grandchild = std::stoi(TextOf(CallTool(*t, "grandchild")));
  EXPECT_TRUE(proc::testing::Alive(grandchild));
  t->Close();
  t->Close();
  EXPECT_EQ(codeGraphSlotsInUse(), before);
  EXPECT_TRUE(testing::GoneSoon(grandchild));
  auto after = CallTool(*t, "echo", 500ms);
  EXPECT_FALSE(after.has_value());
}

TEST_F(StdioTransportTest, TheLifetimeContextBoundsTheServer) {
  CancelableContext life = WithCancel(Context::Background());
  auto t = newStdioTransport(life.ctx, Fake(), Quick());
  ASSERT_TRUE(t.has_value());
  life.cancel();
  auto r = CallTool(**t, "echo");
  ASSERT_FALSE(r.has_value());
  // Whichever end of the pipes notices first.
  const std::string text = r.error().Text();
  EXPECT_TRUE(text.starts_with("plugin \"fake\": read: ") ||
              text.starts_with("plugin \"fake\": write tools/call: "))
      << text;
}

TEST_F(StdioTransportTest, StartFailures) {
  ServerLaunch empty = Fake();
  empty.command = "  ";
  EXPECT_EQ(newStdioTransport(Context::Background(), empty).error().Text(),
            "stdio plugin \"fake\": command is required");

  ServerLaunch missing = Fake();
  missing.command = base_ + "/no/such/server";  // a path is started without a lookup
  auto start = newStdioTransport(Context::Background(), missing);
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().Text().find("not found on PATH"), std::string::npos) << start.error().Text();

  WriteUserConfig("not toml [");
  auto inventory = newStdioTransport(Context::Background(), Fake());
  ASSERT_FALSE(inventory.has_value());
  EXPECT_TRUE(inventory.error().Text().starts_with("stdio plugin \"fake\": prepare credential environment: "))
      << inventory.error().Text();
}

}  // namespace
}  // namespace kestrune::plugin
