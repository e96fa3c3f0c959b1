// Keeping only one tab: idle hidden tabs are closed, busy ones detached in the same
// step, a tab set that changes during the saves refuses the pruning, a close waits
// for a pruning in progress, and the layout policy picks the tab to keep.
#include <gtest/gtest.h>

#include <thread>

#include "agent/store/branch_meta.h"
#include "agent/store/lease.h"
#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/tabs/closing_test_util.h"
#include "desktop/core/lock_order.h"
#include "desktop/tabs/opening_test_util.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/tabs/telemetry_retry.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::desktop::testing {
namespace {

using SingleSurfaceTest = ClosingTest;

TEST_F(SingleSurfaceTest, KeepingTheOnlyTabMakesItActive) {
  auto only = ProjectTab(work_.Join("a.jsonl"));
  auto meta = tabs_->closing().KeepOnlyVisibleTab(only->id);
  ASSERT_TRUE(meta.has_value()) << meta.error().Text();
  EXPECT_EQ(meta->id, only->id);
  EXPECT_EQ(tabs_->tab_registry().ActiveTab(), only);
  EXPECT_EQ(TabOrderTestPeer::Order(*tabs_), std::vector<std::string>{only->id});
  EXPECT_EQ(tree_changes_.load(), 1);
  EXPECT_EQ(tabs_->closing().KeepOnlyVisibleTab("tab_gone").error().Text(), "tab \"tab_gone\" not found");
}

// The idle hidden tab is closed and lets its session go; the busy one goes on
// detached with its turn still waiting, and the tabs file keeps the one tab.
TEST_F(SingleSurfaceTest, IdleHiddenTabsCloseAndBusyOnesRunOnDetached) {
  WriteUserConfig();
  auto kept = BuiltTab(StoredSession("kept.jsonl"));
  const std::string idle_path = StoredSession("idle.jsonl"), busy_path = StoredSession("busy.jsonl");
  auto idle = BuiltTab(idle_path);
  auto busy = BusyTab(busy_path);
  auto busy_ctrl = busy->ctrl;

  auto meta = tabs_->closing().KeepOnlyVisibleTab(kept->id);
  ASSERT_TRUE(meta.has_value()) << meta.error().Text();
  EXPECT_TRUE(meta->active);
  EXPECT_EQ(TabIDs(), std::vector<std::string>{kept->id});
  EXPECT_EQ(tabs_->tab_registry().ActiveTab(), kept);
  EXPECT_TRUE(idle->removed);
  EXPECT_TRUE(agent::TryAcquireSessionLease(idle_path).has_value());
  EXPECT_EQ(tabs_->tab_registry().DetachedRuntime(busy_path), busy);
  EXPECT_FALSE(busy->removed);
  EXPECT_TRUE(ControllerHasActiveRuntimeWork(busy_ctrl.get()));
  EXPECT_FALSE(agent::TryAcquireSessionLease(busy_path).has_value());
  DesktopTabsFile saved = SavedTabs();
  ASSERT_EQ(saved.tabs.size(), 1u);
  EXPECT_EQ(saved.tabs[0].id, kept->id);
  EXPECT_EQ(saved.active_tab, kept->id);
}

// An idle hidden tab whose usage record cannot be written is closed all the same,
// and its unsaved record goes to an owner that keeps retrying.
TEST_F(SingleSurfaceTest, AnUnwritableRecordOfAPrunedTabGoesToARetryOwner) {
  auto [kept, kept_ctrl] = ScriptedTab(work_.Join("kept.jsonl"));
  const std::string path = work_.Join("hidden.jsonl");
  auto [hidden, hidden_ctrl] = ScriptedTab(path);
  hidden->telemetry = DirtyRecord();
  std::filesystem::create_directories(TelemetrySidecarPath(path));  // no file can go there

  ASSERT_TRUE(tabs_->closing().KeepOnlyVisibleTab(kept->id).has_value());
  EXPECT_TRUE(hidden->removed);
  EXPECT_EQ(hidden_ctrl->closes.load(), 1);
  auto owner = tabs_->tab_runtimes().telemetry_retries().TelemetryRetryOwner(path);
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(owner->telemetry, nullptr);
  EXPECT_TRUE(owner->telemetry->PersistenceState().dirty);
}

// A tab opened while the hidden sessions are saved refuses the pruning and nothing is
// pruned; a close asked for meanwhile waits until the pruning has let go, and the
// saves run under the removal and controller locks in their order.
TEST_F(SingleSurfaceTest, ATabOpenedDuringTheSavesRefusesThePruning) {
  auto [kept, kept_ctrl] = ScriptedTab(work_.Join("kept.jsonl"));
  auto [hidden, hidden_ctrl] = ScriptedTab(work_.Join("hidden.jsonl"));
  std::atomic<bool> saves_done{false}, close_saw_saves_done{false};
  std::thread closer;
  std::shared_ptr<WorkspaceTab> opened;
  kept_ctrl->on_snapshot = [&] { close_saw_saves_done = saves_done.load(); };
  hidden_ctrl->on_snapshot = [&] {
    EXPECT_FALSE(LockOrderAllows(LockRank::kRuntimeRemoval));
    EXPECT_FALSE(LockOrderAllows(LockRank::kSingleSurface));
    EXPECT_TRUE(LockOrderAllows(LockRank::kApp));
    opened = ProjectTab(work_.Join("opened.jsonl"));
    closer = std::thread([&] { EXPECT_FALSE(tabs_->closing().CloseTab(kept->id)); });
    // Room for a close that does not wait to reach the kept tab's save.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    saves_done = true;
  };

  auto meta = tabs_->closing().KeepOnlyVisibleTab(kept->id);
  closer.join();
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().Text(), "visible tabs changed while saving before switching tabs");
  EXPECT_FALSE(hidden->removed);
  EXPECT_EQ(hidden_ctrl->closes.load(), 0);
  EXPECT_EQ(tabs_->tab_registry().TabByID(hidden->id), hidden);
  EXPECT_TRUE(close_saw_saves_done.load()) << "the close ran only after the pruning";
  EXPECT_TRUE(kept->removed);
  EXPECT_EQ(TabIDs(), (std::vector<std::string>{hidden->id, opened->id}));
}

// The layout policy keeps the active tab; without one the first of the tab order;
// with no tab at all it does nothing.
TEST_F(SingleSurfaceTest, ThePolicyKeepsTheActiveTabElseTheFirstInOrder) {
  EXPECT_FALSE(tabs_->closing().ApplySingleSurfaceTabPolicy()) << "no tab";
  auto a = ProjectTab(), b = ProjectTab(), c = ProjectTab();
  ASSERT_FALSE(tabs_->tab_runtimes().opening().SetActiveTab(b->id));
  ASSERT_FALSE(tabs_->closing().ApplySingleSurfaceTabPolicy());
  EXPECT_EQ(TabIDs(), std::vector<std::string>{b->id});

  auto d = ProjectTab(), e = ProjectTab();
  ASSERT_FALSE(tabs_->tab_runtimes().opening().ReorderTabs({e->id, b->id, d->id}));
  tabs_->removal_steps().MarkTabRemoved(b);  // the active tab is gone
  ASSERT_FALSE(tabs_->closing().ApplySingleSurfaceTabPolicy());
  EXPECT_EQ(TabIDs(), std::vector<std::string>{e->id});
  EXPECT_EQ(tabs_->tab_registry().ActiveTab(), e);
  EXPECT_TRUE(a->removed && c->removed && d->removed);
}

// Activating a topic opens its tab and prunes the rest; when the pruning fails the
// opened tab stays open and active beside the others.
TEST_F(SingleSurfaceTest, ActivatingATopicKeepsOnlyItsTab) {
  auto [other, other_ctrl] = ScriptedTab(work_.Join("other.jsonl"));
  other_ctrl->snapshot_err = Error::New("disk full");
  auto failed = tabs_->closing().ActivateTopic("project", work_.path(), "topic_a", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "save current session before switching tabs: disk full");
  ASSERT_EQ(tabs_->tab_registry().OrderedTabs().size(), 2u);
  auto opened = tabs_->tab_registry().ActiveTab();
  ASSERT_NE(opened, other);

  other_ctrl->snapshot_err = {};
  auto methods = tabs_->Methods();
  auto meta = methods.at("ActivateTopic")(Context::Background(),
                                          Json::array({" project ", work_.path(), "topic_a", ""}));
  ASSERT_TRUE(meta.has_value()) << meta.error().Text();
  EXPECT_EQ((*meta)["id"], opened->id) << "the open tab of that topic is the one kept";
  EXPECT_EQ(TabIDs(), std::vector<std::string>{opened->id});
  EXPECT_TRUE(other->removed);
  EXPECT_EQ(other_ctrl->closes.load(), 1);
}

// A hidden tab whose conversation's description cannot be saved (a folder where its
// file goes) refuses the pruning through the page's method, in the interface's
// language; both tabs stay open and the folder as it was.
TEST_F(SingleSurfaceTest, AHiddenTabsDescriptionThatCannotBeSavedIsSaidInTheInterfacesLanguage) {
  const std::string path = work_.Join("hidden.jsonl");
  auto [hidden, hidden_ctrl] = ScriptedTab(path);
  const std::string meta = agent::BranchMetaPath(path);
  std::filesystem::create_directories(meta + "/kept");
  struct Case {
    const i18n::Messages* language;
    std::string want;
  };
  const Case cases[] = {
      {&i18n::English(), "save current session metadata before switching tabs: read " + meta + ": not a regular file"},
      {&i18n::SimplifiedChinese(), "切换标签页前保存当前会话的信息：读取 " + meta + "：这不是普通文件"},
      {&i18n::TraditionalChinese(), "切換分頁前儲存目前工作階段的資訊：讀取 " + meta + "：這不是一般檔案"},
  };
  auto methods = tabs_->Methods();
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface said(*c.language);
    auto failed = methods.at("ActivateTopic")(Context::Background(),
                                              Json::array({"project", work_.path(), "topic_a", ""}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Text(), c.want);
    EXPECT_EQ(tabs_->tab_registry().OrderedTabs().size(), 2u);
    EXPECT_FALSE(hidden->removed);
    EXPECT_EQ(hidden_ctrl->closes.load(), 0);
  }
  EXPECT_TRUE(std::filesystem::is_directory(meta + "/kept"));
}

// A busy hidden tab that has no session to be filed under cannot run on detached: it
// is cancelled and closed like an idle one, and the topic still gets the surface.
TEST_F(SingleSurfaceTest, ABusyHiddenTabWithoutASessionIsClosedLikeAnIdleOne) {
  auto [unbound, unbound_ctrl] = ScriptedTab("");
  unbound_ctrl->busy = true;
  auto [idle, idle_ctrl] = ScriptedTab(work_.Join("idle.jsonl"));

  auto methods = tabs_->Methods();
  auto meta = methods.at("ActivateTopic")(Context::Background(),
                                          Json::array({"project", work_.path(), "topic_b", ""}));
  ASSERT_TRUE(meta.has_value()) << meta.error().Text();
  auto opened = tabs_->tab_registry().ActiveTab();
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ((*meta)["id"], opened->id);
  EXPECT_EQ(TabIDs(), std::vector<std::string>{opened->id});
  for (const auto& [tab, ctrl] : {std::pair{unbound, unbound_ctrl}, std::pair{idle, idle_ctrl}}) {
    EXPECT_TRUE(tab->removed) << tab->id;
    EXPECT_EQ(ctrl->cancels.load(), 1) << tab->id;
    EXPECT_EQ(ctrl->closes.load(), 1) << tab->id;
  }
  EXPECT_EQ(tabs_->tab_registry().DetachedRuntime(""), nullptr);
  DesktopTabsFile saved = SavedTabs();
  ASSERT_EQ(saved.tabs.size(), 1u);
  EXPECT_EQ(saved.tabs[0].id, opened->id);
}

// A blank conversation on the single surface: the new blank tab is the one kept; a
// pruned tab without a topic whose session never began leaves no file of it behind,
// while a pruned conversation keeps its session.
TEST_F(SingleSurfaceTest, ABlankSurfaceKeepsOnlyTheBlankTab) {
  WriteUserConfig();
  const std::string talked = StoredSession("talked.jsonl"), empty = EmptySession("empty.jsonl");
  auto conversation = BuiltTab(talked);
  auto untitled = BuiltTab(empty);
  ASSERT_NE(untitled->ctrl, nullptr);

  auto methods = tabs_->Methods();
  auto meta = methods.at("EnsureBlankSurface")(Context::Background(), Json::array({"global", ""}));
  ASSERT_TRUE(meta.has_value()) << meta.error().Text();
  auto blank = tabs_->tab_registry().ActiveTab();
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ((*meta)["id"], blank->id);
  EXPECT_EQ((*meta)["active"], true);
  EXPECT_EQ(blank->place.scope, "global");
  EXPECT_EQ(TabIDs(), std::vector<std::string>{blank->id});
  EXPECT_TRUE(conversation->removed && untitled->removed);
  EXPECT_EQ(SessionFiles(empty), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(talked));
  EXPECT_GE(tree_changes_.load(), 1);
  EXPECT_FALSE(methods.at("EnsureBlankSurface")(Context::Background(), Json::array({1})).has_value());
}

}  // namespace
}  // namespace kestrune::desktop::testing
