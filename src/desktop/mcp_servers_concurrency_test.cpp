// The MCP server list racing switches in the tab, edits of the user file and the
// tab's close, over a real tab and the test MCP server (also under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/mcp_servers_test_util.h"

namespace kestrune::desktop {
namespace {

using testing::McpServersTest;

TEST_F(McpServersTest, TheListRacesSwitchesEditsAndTheTabsClose) {
  WriteUser(FakePlugin("srv") +
            "[[plugins]]\nname = \"web\"\ntype = \"http\"\nurl = \"http://127.0.0.1:9/web\"\nauto_start = false\n");
  MakeApp();
  OpenTab("t1");
  OpenTab("t2");
  WaitStatus("srv", "connected");
  std::atomic<int> lists{0};
  std::thread viewer([&] {
    for (int i = 0; i < 60; ++i) {
      Json rows = Rows();
      EXPECT_TRUE(rows.is_array());
      ++lists;
    }
  });
  std::thread switcher([&] {
    for (int i = 0; i < 20; ++i) {
      std::string err = CallError("SetMCPServerEnabled", {"srv", i % 2 == 1});
      EXPECT_TRUE(err.empty() || err == "no active session") << err;
    }
  });
  std::thread editor([&] {
    for (int i = 0; i < 10; ++i) {
      std::string err = CallError(i % 2 ? "UntrustMCPServerTool" : "TrustMCPServerTool", {"web", "search"});
      EXPECT_TRUE(err.empty() || err == "no active session") << err;
    }
  });
  // The tab goes while the others run; the list goes on answering.
  while (lists < 10) std::this_thread::yield();
  EXPECT_FALSE(app_->CloseTab("t2"));
  viewer.join();
  switcher.join();
  editor.join();
  EXPECT_TRUE(Rows().is_array());
}

}  // namespace
}  // namespace kestrune::desktop
