// The callbacks through which install_source starts and stops MCP servers in a
// running session, against the scripted MCP server as a real process.
#include "boot/tool_sources.h"

#include <gtest/gtest.h>

#include "boot/test_util.h"
#include "event/event.h"
#include "tool/tool.h"

namespace kestrune::boot {
namespace {

using namespace testing;

// A tool that only has a name, standing for tools registered by other means.
struct Named final : tool::Tool {
  explicit Named(std::string n) : name(std::move(n)) {}
  std::string Description() const override { return ""; }
  tool::ExecuteResult Execute(const Context&, std::string_view) const override { return {}; }
  std::string Name() const override { return name; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return "{}"; }
  std::string name;
};

class LiveMCPTest : public BootTest {
 protected:
  LiveMCPTest() {
    sources_->registry = registry_;
    sources_->host = plugin::Host::NewHost();
    sources_->mcp_call_timeout = std::chrono::seconds(300);
  }
  ~LiveMCPTest() override { sources_->host->Close(); }

  static config::PluginEntry Entry(const std::string& name) {
    config::PluginEntry e;
    e.name = name;
    e.command = "python3";
    e.args = {std::string(KESTRUNE_PLUGIN_TESTDATA) + "/fake_mcp_server.py"};
    return e;
  }
  std::vector<std::string> WithPrefix(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& n : registry_->Names()) {
      if (n.starts_with(prefix)) out.push_back(n);
    }
    return out;
  }

  std::shared_ptr<tool::Registry> registry_ = tool::NewRegistry();
  std::shared_ptr<ToolSources> sources_ = std::make_shared<ToolSources>();
};

TEST_F(LiveMCPTest, ConnectReplacesThePrefixAndDisconnectTakesItAway) {
  registry_->Add(std::make_shared<Named>("mcp__fake__stale"));
  registry_->Add(std::make_shared<Named>("mcp__fakeish__kept"));
  auto connected = mcpConnector(sources_)(Entry("fake"));
  ASSERT_TRUE(connected.has_value()) << connected.error().Text();
  std::vector<std::string> tools = WithPrefix("mcp__fake__");
  EXPECT_EQ(connected->tool_count, static_cast<int64_t>(tools.size()));
  EXPECT_EQ(std::count(tools.begin(), tools.end(), "mcp__fake__stale"), 0);
  EXPECT_EQ(std::count(tools.begin(), tools.end(), "mcp__fake__echo"), 1);
  EXPECT_EQ(ChildProcesses().size(), 1u);

  // Connecting again what runs is the host's refusal, and changes nothing.
  EXPECT_TRUE(plugin::IsServerAlreadyConnected(mcpConnector(sources_)(Entry("fake")).error()));
  EXPECT_EQ(WithPrefix("mcp__fake__"), tools);

  EXPECT_TRUE(mcpDisconnector(sources_)("fake"));
  EXPECT_EQ(WithPrefix("mcp__fake__"), std::vector<std::string>{});
  EXPECT_FALSE(mcpDisconnector(sources_)("fake"));
  EXPECT_EQ(ChildProcesses(), std::vector<int>{});

  // The connection's own disconnect, after the server went by other means, removes
  // nothing that came since.
  registry_->Add(std::make_shared<Named>("mcp__fake__later"));
  connected->disconnect();
  EXPECT_EQ(WithPrefix("mcp__fake"), (std::vector<std::string>{"mcp__fakeish__kept", "mcp__fake__later"}));
}

TEST_F(LiveMCPTest, AServerThatCannotStartIsTheHostsError) {
  config::PluginEntry e = Entry("gone");
  e.command = "/nonexistent/mcp-server";
  auto connected = mcpConnector(sources_)(e);
  ASSERT_FALSE(connected.has_value());
  EXPECT_NE(connected.error().Text(), "");
  EXPECT_EQ(WithPrefix("mcp__gone__"), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrune::boot
