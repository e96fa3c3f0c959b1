// Re-attachment with real controllers built by the tab owners over a loopback model service.
#include <gtest/gtest.h>

#include "agent/store/lease.h"
#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/tab_runtime_test_util.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tabs_file.h"
#include "event/event.h"

namespace kestrune::desktop::testing {
namespace {

using ReattachTest = TabRuntimeTest;

// A busy runtime that left the screen is taken over by the tab that opens its
// session, ahead of another visible tab showing that session; its pending approval
// is shown again, the tabs file names the new owner, and a recovery of the session
// afterwards moves the new owner rather than failing as stale.
TEST_F(ReattachTest, DetachedHolderIsPreferredAndFollowedByRecovery) {
  WriteUserConfig();
  const std::string path = StoredSession("s1.jsonl");
  auto busy = BusyTab(path);
  auto ctrl = busy->ctrl;
  ASSERT_TRUE(tabs_->tab_runtimes().detached().DetachSessionRuntime(busy));
  EXPECT_EQ(tabs_->tab_registry().TabByID(busy->id), nullptr);
  EXPECT_EQ(tabs_->tab_registry().DetachedRuntime(path), busy);

  auto other = ProjectTab(path);
  other->ctrl = std::make_shared<PathSession>(path);
  const size_t approvals = Count(event::Kind::kApprovalRequest);
  auto opener = BuiltTab(path);

  EXPECT_EQ(opener->ctrl, ctrl);
  EXPECT_EQ(tabs_->tab_registry().DetachedRuntime(path), nullptr);
  EXPECT_EQ(tabs_->tab_registry().TabByID(other->id), other) << "the other visible tab keeps its place";
  ASSERT_NE(opener->session_lease, nullptr);
  EXPECT_EQ(opener->session_lease->Path(), path);
  EXPECT_EQ(busy->session_lease, nullptr);
  EXPECT_EQ(opener->sink->EventRouteSnapshot().tab_id, opener->id);
  EXPECT_EQ(Count(event::Kind::kApprovalRequest), approvals + 1) << "the pending approval is shown again";
  bool saved = false;
  for (const auto& e : SavedTabs().tabs) saved = saved || (e.id == opener->id && e.session_path == path);
  EXPECT_TRUE(saved);

  // Another writer replaces the session file; the controller's next save keeps its
  // transcript as a recovery branch and the tab follows it.
  boot::testing::WriteFile(path + ".new",
                           "{\"role\":\"system\",\"content\":\"sys\"}\n"
                           "{\"role\":\"user\",\"content\":\"something else entirely\"}\n");
  std::filesystem::rename(path + ".new", path);
  ctrl->Cancel();
  ASSERT_TRUE(WaitUntil([&] { return !ControllerHasActiveRuntimeWork(ctrl.get()); }));
  const size_t shown = Count(event::Kind::kApprovalRequest);
  server_.Push(boot::testing::TextReply("another plan"));
  ctrl->Submit("typed meanwhile");
  ASSERT_TRUE(WaitUntil([&] { return Count(event::Kind::kApprovalRequest) > shown; }));
  ASSERT_FALSE(ctrl->Snapshot());
  ASSERT_TRUE(WaitUntil([&] { return !PageEvents("session:recovered").empty(); }));
  const std::string branch = ctrl->SessionPath();
  EXPECT_NE(branch, path);
  EXPECT_EQ(opener->session_path, branch);
  ASSERT_NE(opener->session_lease, nullptr);
  EXPECT_EQ(opener->session_lease->Path(), branch);
  EXPECT_TRUE(agent::TryAcquireSessionLease(path).has_value())
      << "the original session's lease is given back";
}

// Without a detached holder, the opening tab takes the runtime of the visible tab
// that shows the session: that tab leaves the list and its active place.
TEST_F(ReattachTest, TakingFromAVisibleTabRemovesItAndPassesOnTheActiveTab) {
  WriteUserConfig();
  const std::string path = StoredSession("s1.jsonl");
  auto busy = BusyTab(path);
  ASSERT_EQ(tabs_->tab_registry().ActiveTab(), busy);
  const size_t approvals = Count(event::Kind::kApprovalRequest);
  auto opener = BuiltTab(path);

  EXPECT_EQ(opener->ctrl, busy->ctrl);
  EXPECT_EQ(tabs_->tab_registry().TabByID(busy->id), nullptr);
  EXPECT_EQ(tabs_->tab_registry().ActiveTab(), opener);
  EXPECT_EQ(Count(event::Kind::kApprovalRequest), approvals + 1);
  DesktopTabsFile file = SavedTabs();
  EXPECT_EQ(file.active_tab, opener->id);
  ASSERT_EQ(file.tabs.size(), 1u);
  EXPECT_EQ(file.tabs[0].session_path, path);
}

}  // namespace
}  // namespace kestrune::desktop::testing
