// Closes, prunings and the layout policy racing each other, the tab list and a stream
// of events: nothing deadlocks, no busy runtime is ever stopped, every idle tab that
// left is closed exactly once (run under ThreadSanitizer as well).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/tabs/closing_test_util.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/settings/workspace_files.h"
#include "desktop/settings/workspace_files_scope.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "event/event.h"

namespace kestrune::desktop::testing {
namespace {

// The closes beside the workspace files as the page reaches them, over the same tabs.
class ClosingStressTest : public ClosingTest {
 protected:
  ClosingStressTest() {
    files_.SetScope(TabRegistryWorkspaceScope(tabs_->tab_registry(), tabs_->tab_runtimes().bindings(),
                                              tabs_->controllers().builds()));
  }

  WorkspaceFiles files_{WorkspaceFiles::Options{.window = [this] { return &window_; }}};
};

TEST_F(ClosingStressTest, ClosesAndPruningsKeepBusyRuntimesAlive) {
  ProjectTab();
  std::mutex made_mu;
  std::vector<std::pair<std::shared_ptr<WorkspaceTab>, std::shared_ptr<ScriptedSession>>> made;
  std::atomic<bool> stop{false};

  std::thread opener([&] {
    for (int i = 0; i < 150; ++i) {
      auto [tab, ctrl] = ScriptedTab(work_.Join(Sprintf("s%d.jsonl", i)), i % 3 == 0);
      {
        std::lock_guard lock(made_mu);
        made.emplace_back(tab, ctrl);
      }
      if (i % 2 == 0) (void)tabs_->closing().CloseTab(tab->id);
    }
    stop = true;
  });
  std::thread pruner([&] {
    while (!stop.load()) {
      auto tabs = tabs_->tab_registry().OrderedTabs();
      if (!tabs.empty()) (void)tabs_->closing().KeepOnlyVisibleTab(tabs.back()->id);
      (void)tabs_->closing().ApplySingleSurfaceTabPolicy();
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
      (void)tabs_->tab_runtimes().opening().ListTabs();
    }
  });
  opener.join();
  pruner.join();
  events.join();

  for (const auto& [tab, ctrl] : made) {
    const bool registered = tabs_->tab_registry().TabByID(tab->id) == tab;
    if (ctrl->busy) {
      EXPECT_EQ(ctrl->cancels + ctrl->closes, 0) << tab->id;
      EXPECT_TRUE(registered || tabs_->tab_registry().DetachedRuntime(tab->session_path) == tab) << tab->id;
    } else {
      EXPECT_EQ(tab->removed, !registered) << tab->id;
      EXPECT_EQ(ctrl->closes.load(), registered ? 0 : 1) << tab->id;
    }
  }
  EXPECT_FALSE(tabs_->tab_registry().OrderedTabs().empty());
}

// A look at the active workspace follows the active tab's session binding, and so
// writes the tab's session path, while that tab closes and reads its path to find
// the blank session it leaves behind. A closed tab is never written to again: its
// path stays what the close saw, even when a binding is applied to it afterwards.
TEST_F(ClosingStressTest, ALookAtTheWorkspaceNeverWritesToATabThatCloses) {
  ProjectTab();
  std::atomic<bool> stop{false};
  std::thread looker([&] {
    while (!stop.load()) (void)files_.ActiveWorkspaceRoot();
  });
  std::vector<std::shared_ptr<WorkspaceTab>> closed;
  for (int i = 0; i < 60; ++i) {
    const std::string path = EmptySession(Sprintf("blank%d.jsonl", i));
    auto [tab, ctrl] = ScriptedTab(path);
    ASSERT_FALSE(tabs_->tab_runtimes().opening().SetActiveTab(tab->id));
    ASSERT_FALSE(tabs_->closing().CloseTab(tab->id));
    closed.push_back(tab);
  }
  stop = true;
  looker.join();
  SessionBinding elsewhere;
  elsewhere.session_path = EmptySession("elsewhere.jsonl");
  elsewhere.scope = "project";
  elsewhere.workspace_root = work_.path();
  for (const auto& tab : closed) {
    const std::string before = tab->session_path;
    EXPECT_FALSE(tabs_->tab_runtimes().bindings().ApplySessionBindingToTab(tab.get(), elsewhere)) << tab->id;
    tabs_->tab_runtimes().bindings().RememberTabSessionPath(tab.get(), elsewhere.session_path);
    EXPECT_EQ(tab->session_path, before) << tab->id;
  }
}

}  // namespace
}  // namespace kestrune::desktop::testing
