/*
 * Runs an agent on scripted model replies with a real hook script, to check that a block keeps the
 * tool from being called and reaches the model as that tool's result.
 */
#include <gtest/gtest.h>

#include "agent/turn_test_util.h"
#include "hook/runner.h"
#include "hook/runner_test_util.h"

namespace kestrune::hook {
namespace {

using agent::testing::Call;
using agent::testing::FuncTool;
using agent::testing::TextChunk;
using agent::testing::TurnFixture;

TEST(RunnerInAgent, AnExit2PreToolUseHookKeepsTheToolFromRunning) {
  testing::RunnerFixture hooks;
  // The pattern has no space after the colon because the record is compact. For read_file grep
  // finds nothing and the script goes on to exit 0.
  const std::string guard =
      hooks.Script("guard.sh", R"(grep -q '"toolName":"bash"' && { echo no rm >&2; exit 2; }; exit 0)");
  agent::AgentOptions opts;
  opts.hooks = std::make_shared<Runner>(hooks.Make({testing::RunnerFixture::Hook("PreToolUse", guard)}));
  // One inner list per model reply: two tool calls, then plain text that ends the turn.
  TurnFixture f(opts, {{Call("c1", "bash", R"({"command":"rm -rf x"})")},
                       {Call("c2", "read_file", "{}")},
                       {TextChunk("stopped")}});
  auto bash = f.Add(std::make_shared<FuncTool>("bash", false));
  auto read = f.Add(std::make_shared<FuncTool>("read_file", true));
  ASSERT_FALSE(f.agent->Run(Context(), "clean up"));
  EXPECT_EQ(bash->calls_.load(), 0);
  EXPECT_EQ(read->calls_.load(), 1) << "the hook lets other tools through";
  std::vector<std::string> results;
  for (const provider::Message& m : f.session->Snapshot()) {
    if (!m.tool_call_id.empty()) results.push_back(m.content);
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "blocked: hook [project/PreToolUse] " + guard + " — block: no rm");
}

}  // namespace
}  // namespace kestrune::hook
