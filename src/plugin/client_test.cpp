/*
 * Runs the client against the fake server and checks what it sends, what it offers to the registry
 * and how it fails. The tests shape the fake through environment variables and ServerLaunch
 * fields, both set before the client starts. They then look at the adapters, at the recorded
 * requests or at the exact error texts. Those texts are part of what is tested, so rewording a
 * message in the client code means changing it here too.
 */
#include "plugin/client.h"

#include <gtest/gtest.h>

#include "plugin/names.h"
#include "plugin/plugin_test_util.h"
#include "plugin/remote_tool.h"
#include "tool/registry.h"

namespace kestrune::plugin {
namespace {

using namespace std::chrono_literals;

class ClientTest : public testing::PluginTest {
 protected:
  // Gives null after a failed start, with the failure already recorded, so callers assert the
  // pointer before using it.
  ClientPtr Started(const ServerLaunch& launch) {
    auto c = Client::Start(Context::Background(), Context::Background(), launch);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? *c : nullptr;
  }
  // The pointer belongs to an element of tools and is valid only while that adapter lives. Null
  // means that no tool has the name, or that the one found isn't a RemoteTool.
  const RemoteTool* Find(const std::vector<tool::ToolPtr>& tools, std::string_view name) {
    for (const auto& t : tools) {
      if (t->Name() == name) return dynamic_cast<const RemoteTool*>(t.get());
    }
    return nullptr;
  }
};

TEST_F(ClientTest, HandshakeListingAndTheToolsTheRegistryGets) {
  ServerLaunch launch = Fake("my fake");
  // The two lists trust tools by different names: "write" as the server gives it, "slow" as the
  // model sees it. The second is built with toolName because the cleaned server name carries a
  // hash.
  launch.read_only_tool_names = {"write"};
  launch.read_only_model_tool_names = {toolName("my fake", "slow")};
  // Must be in place before Started, since capabilities are recorded only in the first handshake.
  ScopedEnv caps("FAKE_CAPS", R"({"tools":{},"prompts":null})");
  ClientPtr c = Started(launch);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->has_prompts());  // present, whatever its value
  EXPECT_FALSE(c->has_resources());
  EXPECT_EQ(c->transport_label(), "stdio");
  EXPECT_FALSE(c->CachedTools().has_value());

  auto tools = c->ListTools(Context::Background());
  ASSERT_TRUE(tools.has_value()) << tools.error().Text();
  // Answered from the cache; the count of "tools/list" below would be 2 if this sent a request.
  auto again = c->ListTools(Context::Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), tools->size());
  const std::string requests = Recorded("requests");
  EXPECT_NE(
      requests.find(
          R"("method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"kestrune","version":"dev"}})"),
      std::string::npos)
      << requests;
  EXPECT_NE(requests.find(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"),
            std::string::npos);
  size_t lists = 0;
  for (size_t at = 0; (at = requests.find("tools/list", at)) != std::string::npos; ++at) ++lists;
  EXPECT_EQ(lists, 1u);  // once, and never a second page

  // The space in "my fake" becomes an underscore, and a hash of the original name follows it.
  const std::string prefix = "mcp__my_fake_" + shortNameHash("my fake") + "__";
  ASSERT_EQ(tools->front()->Name(), prefix + "close_stdout");  // sorted by model-facing name
  struct Case {
    std::string raw;
    bool read_only, untrusted;
  } cases[] = {
      {"echo", true, true},    // only the server says so
      {"write", true, false},  // trusted by raw name
      {"slow", true, false},   // allowed by model-facing name
      {"die", false, false},
  };
  for (const auto& want : cases) {
    const RemoteTool* t = Find(*tools, prefix + want.raw);
    ASSERT_NE(t, nullptr) << want.raw;
    EXPECT_EQ(t->ReadOnly(), want.read_only) << want.raw;
    // Untrusted means read-only on the server's hint alone. "echo" is both; "write" and "slow" are
    // named in the launch, which settles the matter without the hint.
    EXPECT_EQ(t->PlanModeUntrustedReadOnly(), want.untrusted) << want.raw;
    EXPECT_EQ(tool::UntrustedReadOnly(*t), want.untrusted) << want.raw;
    EXPECT_EQ(t->MCPServerName(), "my fake");
    EXPECT_EQ(t->MCPRawToolName(), want.raw);
  }
  // Compared as text, so the key order and the missing spaces of the canonical schema count as
  // well.
  EXPECT_EQ(Find(*tools, prefix + "echo")->Schema(),
            R"({"properties":{"text":{"type":"string"}},"required":["text"],"type":"object"})");
  EXPECT_EQ(Find(*tools, prefix + "slow")->Schema(), R"({"properties":{},"type":"object"})");
  const auto infos = c->Tools();
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.front().name, "close_stdout");

  tool::Registry registry;
  for (const auto& t : *tools) registry.Add(t);
  EXPECT_EQ(tool::SplitMCPName(prefix + "echo").tool, "echo");
  // The number removed equals the number listed only if each adapter was registered under this
  // prefix and no two shared a name.
  EXPECT_EQ(registry.RemovePrefix(prefix), tools->size());
  c->Close();
}

TEST_F(ClientTest, StrippedPrefixesKeepTheRawNameForCalls) {
  ServerLaunch launch = Fake("cg");
  launch.strip_raw_prefix = "ec";
  ClientPtr c = Started(launch);
  ASSERT_TRUE(c);
  auto tools = *c->ListTools(Context::Background());
  // "echo" without "ec" leaves "ho". The Execute below works only if the call goes out under the
  // raw name, as the server knows no tool "ho".
  const RemoteTool* t = Find(tools, "mcp__cg__ho");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->MCPRawToolName(), "echo");
  EXPECT_EQ(t->Execute(Context::Background(), R"({"text":"via raw"})").text, "via raw");
  EXPECT_NE(Find(tools, "mcp__cg__write"), nullptr);  // no prefix to strip
  c->Close();
}

TEST_F(ClientTest, CallsTheirResultsAndTheirTimeouts) {
  ServerLaunch launch = Fake();
  // Only "slow" gets this short limit; the other tools run under the server's time-out or its
  // default.
  launch.tool_timeouts = {{"slow", 200ms}};
  ClientPtr c = Started(launch);
  ASSERT_TRUE(c);
  auto tools = *c->ListTools(Context::Background());
  auto run = [&](const std::string& raw, std::string_view args, const Context& ctx = Context::Background()) {
    return Find(tools, "mcp__fake__" + raw)->Execute(ctx, args);
  };
  EXPECT_EQ(run("echo", R"({"text":"hi"})").text, "hi");
  EXPECT_TRUE(run("echo", "").text.empty());  // empty arguments are the empty object
  // "[1]" is valid JSON but not an object, and "{" isn't JSON at all; both are refused with the
  // same prefix.
  EXPECT_TRUE(run("echo", "[1]").err.Text().starts_with("invalid args: ")) << run("echo", "[1]").err.Text();
  EXPECT_TRUE(run("echo", "{").err.Text().starts_with("invalid args: "));

  // A tool that reports failure gives its text and an error, while the JSON-RPC error below
  // carries a code and names the server.
  tool::ExecuteResult failed = run("fail", "{}");
  EXPECT_EQ(failed.text, "boom");
  EXPECT_EQ(failed.err.Text(), "plugin tool reported error: boom");
  EXPECT_EQ(run("rpc_error", "{}").err.Text(), "plugin \"fake\": rpc error -32602: bad params");

  // Three seconds of work against a limit of 200 ms, so the expiry comes from the bound that
  // Connection::Call sets.
  tool::ExecuteResult slow = run("slow", R"({"seconds":3})");
  EXPECT_EQ(slow.err.Text(),
            "MCP tool \"fake.slow\" timed out after 200ms; increase tool_timeout_seconds or "
            "call_timeout_seconds to "
            "allow longer runs: context deadline exceeded");
  EXPECT_TRUE(slow.err.Is(kErrDeadlineExceeded));

  // A caller's own deadline wins, and its expiry is the plain deadline error.
  CancelableContext own = WithTimeout(Context::Background(), 150ms);
  tool::ExecuteResult bounded = run("slow", R"({"seconds":3})", own.ctx);
  // SameAs, not Is: the wrapped time-out text would also pass Is, and it must not appear when the
  // 150 ms came from the caller.
  EXPECT_TRUE(bounded.err.SameAs(kErrDeadlineExceeded)) << bounded.err.Text();
  c->Close();
}

TEST_F(ClientTest, CapabilitiesThatCannotBeReadAnnounceNothing) {
  // Null counts as no capabilities, a string fails to decode and is only logged, and the last is a
  // readable object that sets one flag.
  for (const char* caps : {"null", R"("tools")", R"({"resources":{}})"}) {
    ScopedEnv env("FAKE_CAPS", caps);
    ClientPtr c = Started(Fake());
    ASSERT_TRUE(c) << caps;
    EXPECT_FALSE(c->has_prompts()) << caps;
    EXPECT_EQ(c->has_resources(), std::string(caps) == R"({"resources":{}})") << caps;
    EXPECT_TRUE(c->ListTools(Context::Background()).has_value()) << caps;  // the client works all the same
    c->Close();
  }
}

TEST_F(ClientTest, StartFailuresLeaveNothingRunning) {
  ScopedEnv refuse("FAKE_FAIL_INIT", "1");
  auto refused = Client::Start(Context::Background(), Context::Background(), Fake());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "plugin \"fake\": rpc error -32000: init refused");

  ServerLaunch sse = Fake();
  // Upper case still reaches the "sse" branch. This launch and the next fail in newTransport,
  // before a handshake, so FAKE_FAIL_INIT has no part in their errors.
  sse.type = "SSE";
  EXPECT_EQ(
      Client::Start(Context::Background(), Context::Background(), sse).error().Text(),
      "plugin \"fake\": legacy sse transport not yet supported \u2014 use type=\"http\" (Streamable HTTP)");
  ServerLaunch odd = Fake();
  odd.type = " Carrier-Pigeon ";
  EXPECT_EQ(Client::Start(Context::Background(), Context::Background(), odd).error().Text(),
            "unknown transport type \" Carrier-Pigeon \" (want stdio|http|sse)");
}

}  // namespace
}  // namespace kestrune::plugin
