// The MCP server list racing switches in the tab, edits of the user file and the
// tab's close, over a real tab and the test MCP server (also under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/settings/mcp_servers_test_util.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_closing.h"
#include "event/event.h"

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
  auto viewer = [&](int rounds, std::atomic<int>* done) {
    for (int i = 0; i < rounds; ++i) {
      EXPECT_TRUE(Rows().is_array());
      ++*done;
    }
  };
  // The list beside switches in the tab and edits of the user file.
  std::atomic<int> lists{0};
  std::thread view(viewer, 40, &lists);
  std::thread switcher([&] {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(CallError("SetMCPServerEnabled", {"srv", i % 2 == 1}), "");
  });
  std::thread editor([&] {
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(CallError(i % 2 ? "UntrustMCPServerTool" : "TrustMCPServerTool", {"web", "search"}), "");
  });
  view.join();
  switcher.join();
  editor.join();
  // The active tab goes while lists are being built; they go on answering and the
  // closed tab keeps nothing new.
  std::atomic<int> more{0};
  std::thread view_again(viewer, 40, &more);
  while (more < 5) std::this_thread::yield();
  EXPECT_FALSE(app_->closing().CloseTab("t2"));
  view_again.join();
  EXPECT_TRUE(Rows().is_array());
}

}  // namespace
}  // namespace kestrune::desktop
