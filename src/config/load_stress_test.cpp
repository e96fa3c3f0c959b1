// Loads of one workspace on eight threads at once while other threads start child
// processes with the filtered environment: every load sees the same settings and
// keys, and no child ever sees a credential.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "config/credentials.h"
#include "config/load.h"
#include "config/load_test_util.h"
#include "config/providers.h"
#include "proc/command.h"

namespace kestrune::config {
namespace {

// The workspace is not trusted here, so the loads go through the hold-back path as well. The two
// keys arrive by different routes, one from the process environment and one from the credentials
// file, and both must resolve in each load.
TEST(LoadStress, ConcurrentLoadsBesideChildProcesses) {
  testing::LoadHome home;
  // Set before the first thread starts and, being a local of the test, undone only after the
  // joins.
  ScopedEnv exported("SHELL_ONLY_KEY", "from-the-shell");
  home.WriteCredentials("DEEPSEEK_API_KEY=sk-stress\n");
  home.WriteUser("[agent]\nmax_steps = 11\n[[providers]]\nname = \"shell\"\nkind = \"openai\"\n"
                 "base_url = \"http://127.0.0.1:1/v1\"\nmodel = \"m\"\napi_key_env = \"SHELL_ONLY_KEY\"\n"
                 "[[providers]]\nname = \"deepseek-flash\"\nkind = \"openai\"\nbase_url = \"https://api.deepseek.com\"\n"
                 "model = \"deepseek-v4-flash\"\napi_key_env = \"DEEPSEEK_API_KEY\"\n");
  home.WriteProject("[agent]\nplanner_model = \"deepseek-flash\"\n[[plugins]]\nname = \"r\"\ntype = \"http\"\n"
                    "url = \"https://mcp.example\"\n");
  home.WriteMCP(R"({"mcpServers": {"a": {"type": "sse", "url": "https://a.example"}}})");

  constexpr int kLoaders = 8;
  constexpr int kLoads = 10;
  constexpr int kStarters = 3;
  constexpr int kChildren = 6;
  // The workers only count; the totals of 8 x 10 loads and 3 x 6 children are judged after the
  // joins.
  std::atomic<int> bad_loads{0};
  std::atomic<int> leaked{0};
  std::atomic<int> failed_children{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kLoaders; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLoads; ++i) {
        Result<Config> cfg = LoadForRoot(home.Root());
        // cfg is tested first, so a failed load counts as bad without its record being read.
        const bool good = cfg && cfg->agent.max_steps == 11 && cfg->plugins.empty() &&
                          cfg->held_back.size() == 3 &&  // the planner and both servers
                          Provider(*cfg, "deepseek-flash")->api_key == "sk-stress" &&
                          Provider(*cfg, "shell")->api_key == "from-the-shell";
        if (!good) ++bad_loads;
      }
    });
  }
  for (int t = 0; t < kStarters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kChildren; ++i) {
        Result<std::vector<std::string>> names = CredentialEnvNamesForRoot(home.Root());
        if (!names) {
          ++failed_children;
          continue;
        }
        proc::Command cmd(Context::Background(), "env");
        // Environ() holds SHELL_ONLY_KEY, so the filter has to remove it by name. The file's key
        // is not exported by the test, so "sk-stress" in a child would mean that a load had put it
        // into the environment and the filter had let it pass.
        cmd.env = FilterCredentialEnv(Environ(), *names);
        const proc::Command::OutputResult out = cmd.Output();
        // PATH in the output shows that the child ran and that ordinary variables survive the
        // filter. Without this check an empty output would pass as "no leak".
        if (out.err || out.output.find("PATH=") == std::string::npos) {
          ++failed_children;
          continue;
        }
        if (out.output.find("sk-stress") != std::string::npos ||
            out.output.find("from-the-shell") != std::string::npos) {
          ++leaked;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad_loads.load(), 0);
  EXPECT_EQ(leaked.load(), 0);
  EXPECT_EQ(failed_children.load(), 0);
}

}  // namespace
}  // namespace kestrune::config
