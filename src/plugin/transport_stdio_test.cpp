#include "plugin/transport_stdio.h"

#include <gtest/gtest.h>

#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "plugin/codegraph_limit.h"
#include "plugin/host.h"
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

// A server whose program stops (it exits, or reads no more of what it is sent) is
// said so in each language, with what its error output left, as written; the English
// stays the transport's words for the model and the log; and the failure is known as
// the program's, whose command mends it.
TEST_F(StdioTransportTest, AServerThatStopsIsSaidAsItsProgramsEndInEachLanguage) {
  struct Case {
    const char* first;  // the call that makes the program stop; the next call fails
    std::string en, zh, tw;
  } cases[] = {
      {"die", "plugin \"fake\": read: EOF: stderr: dying now",
       "无法读取 MCP 服务器 \"fake\" 的答复：服务器的程序已经结束，或关闭了它的输出。它的错误输出：dying now",
       "無法讀取 MCP 伺服器 \"fake\" 的答覆：伺服器的程式已經結束，或關閉了它的輸出。它的錯誤輸出：dying "
       "now"},
      {"close_stdin", "plugin \"fake\": write tools/call: write |1: Broken pipe: stderr: stopped reading",
       "无法向 MCP 服务器 \"fake\" 发送 "
       "tools/call：服务器的程序已经结束，或不再读取它的输入：管道已断开。它的错误输出：stopped "
       "reading",
       "無法向 MCP 伺服器 \"fake\" 傳送 "
       "tools/call：伺服器的程式已經結束，或不再讀取它的輸入：管線已中斷。它的錯誤輸出：stopped "
       "reading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    TransportPtr t = OpenAnswering(Fake(), Quick());
    ASSERT_TRUE(t);
    Result<std::string> first = CallTool(*t, c.first, 2s);
    // The program that ends fails its own call; the one that reads no more answered it.
    Result<std::string> failed = first ? CallTool(*t, "echo", 2s) : first;
    ASSERT_FALSE(failed.has_value());
    const Error& err = failed.error();
    EXPECT_EQ(err.Text(), c.en);
    EXPECT_TRUE(IsServerProgramFailure(err));
    for (const auto& [lang, want] : {std::pair{&i18n::SimplifiedChinese(), c.zh},
                                     {&i18n::TraditionalChinese(), c.tw},
                                     {&i18n::English(), c.en}}) {
      i18n::testing::ScopedInterface in(*lang);
      EXPECT_EQ(i18n::SayAgain(err), want);
    }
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
