// The client and host against real MCP servers from npm, installed once by
// scripts/install-deps.sh into .cache/npm and started from there without network.
#include <gtest/gtest.h>

#include "plugin/host.h"
#include "plugin/plugin_test_util.h"
#include "plugin/remote_tool.h"

namespace kestrune::plugin {
namespace {

using namespace std::chrono_literals;

class NpmServerTest : public testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    if (!std::filesystem::exists(Entry("server-everything")))
      GTEST_SKIP() << "run scripts/install-deps.sh to install the npm MCP servers";
  }
  static std::string Entry(const std::string& package) {
    return std::string(KESTRUNE_NPM_DIR) + "/node_modules/@modelcontextprotocol/" + package +
           "/dist/index.js";
  }
  Spec Server(const std::string& name, const std::string& package, std::vector<std::string> args) const {
    Spec spec;
    spec.name = name;
    spec.command = "node";  // found on PATH
    spec.args = {Entry(package)};
    for (auto& a : args) spec.args.push_back(std::move(a));
    return spec;
  }
  static tool::ToolPtr Find(const std::vector<tool::ToolPtr>& tools, std::string_view name) {
    for (const auto& t : tools) {
      if (t->Name() == name) return t;
    }
    return nullptr;
  }
};

TEST_F(NpmServerTest, EverythingServerOverStdio) {
  WriteCredentials("KESTRUNE_TEST_SECRET=s3cret\n");
  ScopedEnv secret("KESTRUNE_TEST_SECRET", "s3cret");
  Spec spec = Server("everything", "server-everything", {"stdio"});
  spec.env["GIVEN_TO_SERVER"] = "yes";
  spec.tool_timeouts["trigger-long-running-operation"] = 300ms;
  HostPtr host = Host::NewHost();
  auto tools = host->Add(Context::Background(), spec);
  ASSERT_TRUE(tools.has_value()) << tools.error().Text();
  const auto servers = host->Servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].tools, static_cast<int>(tools->size()));

  for (const char* name : {"mcp__everything__echo", "mcp__everything__get-sum", "mcp__everything__get-env"})
    EXPECT_NE(Find(*tools, name), nullptr) << name;
  tool::ExecuteResult echo =
      Find(*tools, "mcp__everything__echo")->Execute(Context::Background(), R"({"message":"hi"})");
  EXPECT_FALSE(echo.err) << echo.err.Text();
  EXPECT_EQ(echo.text, "Echo: hi");

  // The server sees what its spec gives it and no stored credential.
  tool::ExecuteResult env = Find(*tools, "mcp__everything__get-env")->Execute(Context::Background(), "{}");
  EXPECT_NE(env.text.find("GIVEN_TO_SERVER"), std::string::npos);
  EXPECT_EQ(env.text.find("s3cret"), std::string::npos);

  tool::ExecuteResult bad =
      Find(*tools, "mcp__everything__get-sum")->Execute(Context::Background(), R"({"a":"x"})");
  EXPECT_TRUE(bad.err) << bad.text;

  tool::ExecuteResult slow = Find(*tools, "mcp__everything__trigger-long-running-operation")
                                 ->Execute(Context::Background(), R"({"duration":30,"steps":3})");
  EXPECT_EQ(slow.err.Text(),
            "MCP tool \"everything.trigger-long-running-operation\" timed out after 300ms; increase "
            "tool_timeout_seconds or call_timeout_seconds to allow longer runs: context deadline exceeded");
  // The transport still serves the next call.
  EXPECT_EQ(
      Find(*tools, "mcp__everything__echo")->Execute(Context::Background(), R"({"message":"again"})").text,
      "Echo: again");
  host->Close();
}

TEST_F(NpmServerTest, FilesystemServerAnnotationsAndItsOwnBoundary) {
  std::filesystem::create_directories(Work() + "/docs");
  fileutil::testing::WriteFileOrDie(Work() + "/docs/a.txt", "hello from a\n");
  auto started =
      Host::StartAvailable(Context::Background(), {Server("files", "server-filesystem", {Work()})});
  ASSERT_FALSE(started.err);
  ASSERT_TRUE(started.host->Failures().empty()) << started.host->Failures()[0].error;
  struct Case {
    std::string name;
    bool read_only;
  } cases[] = {{"mcp__files__read_text_file", true},
               {"mcp__files__list_directory", true},
               {"mcp__files__write_file", false},
               {"mcp__files__move_file", false}};
  for (const auto& c : cases) {
    tool::ToolPtr t = Find(started.tools, c.name);
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->ReadOnly(), c.read_only) << c.name;
    EXPECT_EQ(tool::UntrustedReadOnly(*t), c.read_only) << c.name;  // only the server says so
  }
  tool::ToolPtr read = Find(started.tools, "mcp__files__read_text_file");
  tool::ExecuteResult inside =
      read->Execute(Context::Background(), R"({"path":")" + Work() + R"(/docs/a.txt"})");
  EXPECT_FALSE(inside.err) << inside.err.Text();
  EXPECT_EQ(inside.text, "hello from a\n");
  tool::ExecuteResult outside = read->Execute(Context::Background(), R"({"path":"/etc/passwd"})");
  EXPECT_TRUE(outside.err.Text().starts_with("plugin tool reported error: Access denied"))
      << outside.err.Text();
  started.host->Close();
}

}  // namespace
}  // namespace kestrune::plugin
