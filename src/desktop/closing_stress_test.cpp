// Closes, prunings and the layout policy racing each other, the tab list and a stream
// of events: nothing deadlocks, no busy runtime is ever stopped, every idle tab that
// left is closed exactly once (run under ThreadSanitizer as well).
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/format.h"
#include "desktop/closing_test_util.h"

namespace kestrune::desktop::testing {
namespace {

using ClosingStressTest = ClosingTest;

TEST_F(ClosingStressTest, ClosesAndPruningsKeepBusyRuntimesAlive) {
  ProjectTab();
  std::mutex made_mu;
  std::vector<std::pair<std::shared_ptr<WorkspaceTab>, std::shared_ptr<ScriptedSession>>> made;
  std::atomic<bool> stop{false};

  std::thread opener([&] {
    for (int i = 0; i < 150; ++i) {
      auto [tab, ctrl] = ScriptedTab(work_.Join(Sprintf("s%d.jsonl", i)));
      ctrl->busy = i % 3 == 0;
      {
        std::lock_guard lock(made_mu);
        made.emplace_back(tab, ctrl);
      }
      if (i % 2 == 0) (void)app_->CloseTab(tab->id);
    }
    stop = true;
  });
  std::thread pruner([&] {
    while (!stop.load()) {
      auto tabs = app_->Tabs();
      if (!tabs.empty()) (void)app_->KeepOnlyVisibleTab(tabs.back()->id);
      (void)app_->ApplySingleSurfaceTabPolicy();
    }
  });
  std::thread events([&] {
    event::Event usage;
    usage.kind = event::Kind::kUsage;
    usage.usage = provider::Usage{};
    while (!stop.load()) {
      std::vector<std::shared_ptr<TabEventSink>> sinks;
      {
        std::lock_guard lock(made_mu);
        for (const auto& [tab, ctrl] : made) sinks.push_back(tab->sink);
      }
      for (const auto& sink : sinks) sink->Emit(usage);
      (void)app_->ListTabs();
    }
  });
  opener.join();
  pruner.join();
  events.join();

  for (const auto& [tab, ctrl] : made) {
    const bool registered = app_->TabByID(tab->id) == tab;
    if (ctrl->busy) {
      EXPECT_EQ(ctrl->cancels + ctrl->closes, 0) << tab->id;
      EXPECT_TRUE(registered || app_->DetachedRuntime(tab->session_path) == tab) << tab->id;
    } else {
      EXPECT_EQ(tab->removed, !registered) << tab->id;
      EXPECT_EQ(ctrl->closes.load(), registered ? 0 : 1) << tab->id;
    }
  }
  EXPECT_FALSE(app_->Tabs().empty());
}

}  // namespace
}  // namespace kestrune::desktop::testing
