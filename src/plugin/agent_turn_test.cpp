// MCP tools in an agent turn: the model on loopback calls a real server's tool
// through the registry, and a server tool that is not read-only waits for the
// writer lock like every other writer.
#include <gtest/gtest.h>

#include <future>

#include "agent/agent.h"
#include "agent/gate.h"
#include "agent/subagent/run_test_server.h"
#include "agent/turn_test_util.h"
#include "plugin/host.h"
#include "plugin/plugin_test_util.h"

namespace kestrune::plugin {
namespace {

using namespace std::chrono_literals;
namespace at = agent::testing;

class AgentTurnTest : public testing::PluginTest {
 protected:
  std::shared_ptr<tool::Registry> Registry(const std::vector<tool::ToolPtr>& tools) {
    auto registry = std::make_shared<tool::Registry>();
    for (const auto& t : tools) registry->Add(t);
    return registry;
  }
  agent::AgentPtr NewAgent(const at::ModelServer& model, std::shared_ptr<tool::Registry> registry) {
    agent::AgentOptions opts;
    opts.gate = agent::AllowAllGate();
    return agent::New(model.Provider(), std::move(registry), agent::NewSession("sys"),
                      std::make_shared<at::RecordingSink>(), opts);
  }
  // The model calls name with args once, then answers "done".
  static at::ModelServer::Responder CallsOnce(std::string name, std::string args) {
    // The role of the last message decides the answer, so the responder keeps no state: a user
    // message gets the tool call, a tool result gets "done". A turn therefore takes two requests.
    // Both strings are captured by value because the responder outlives this function.
    return [name, args](const Json& body) {
      if (at::Messages(body).back().role == "tool") return at::Say("done");
      return at::CallTool(name, args);
    };
  }
};

TEST_F(AgentTurnTest, TheModelCallsARealServersToolThroughTheRegistry) {
  const std::string entry =
      std::string(KESTRUNE_NPM_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!std::filesystem::exists(entry))
    GTEST_SKIP() << "run scripts/install-deps.sh to install the npm MCP servers";
  ServerLaunch launch;
  launch.name = "everything";
  launch.command = "node";
  launch.args = {entry, "stdio"};
  HostPtr host = Host::NewHost();
  auto tools = host->Add(Context::Background(), launch);
  ASSERT_TRUE(tools.has_value()) << tools.error().Text();

  at::ModelServer model(CallsOnce("mcp__everything__get-sum", R"({"a":2,"b":3})"));
  auto agent = NewAgent(model, Registry(*tools));
  ASSERT_FALSE(agent->Run(Context::Background(), "add two and three"));
  auto requests = model.Requests();
  // The first request brings the user's text and the second the tool's result. A third would mean
  // that the model was asked again after "done".
  ASSERT_EQ(requests.size(), 2u);
  const auto offered = at::OfferedTools(requests[0]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "mcp__everything__get-sum"), offered.end());
  // "done" is sent only after a tool message, so the last message of the second request is the
  // tool's result. For 2 and 3 it must contain the digit 5; the wording around it is left open.
  const std::string result = at::Messages(requests[1]).back().content;
  EXPECT_NE(result.find("5"), std::string::npos) << result;
  host->Close();
}

TEST_F(AgentTurnTest, AServerToolThatIsNotReadOnlyWaitsForTheWriterLock) {
  HostPtr host = Host::NewHost();
  auto tools = host->Add(Context::Background(), Fake());
  ASSERT_TRUE(tools.has_value()) << tools.error().Text();
  auto registry = Registry(*tools);

  at::ModelServer model(CallsOnce("mcp__fake__write", R"({"file":"a"})"));
  auto agent = NewAgent(model, registry);
  // Taken before the turn starts, so the tool call finds the lock held.
  agent::ReleaseFunc release = agent->writerAuthority()->AcquireLifecycle();  // another writer runs
  // Run blocks while the lock is held, so it needs its own thread; this one must stay free to
  // release.
  auto turn = std::async(std::launch::async, [&] { return agent->Run(Context::Background(), "write it"); });
  // EXPECT, not ASSERT: returning here would destroy the future before release, and the destructor
  // of a std::async future waits for its task, which is still waiting for the lock.
  EXPECT_EQ(turn.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(Recorded("writes"), "");  // the server was not called meanwhile
  release();
  ASSERT_EQ(turn.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(turn.get());
  // A single line shows that the waiting call reached the server once, with its arguments intact.
  EXPECT_EQ(Recorded("writes"), "{\"file\": \"a\"}\n");
  host->Close();
}

}  // namespace
}  // namespace kestrune::plugin
