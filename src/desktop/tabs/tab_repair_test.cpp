/*
 * Puts tabs whose session or root no longer fits their controller through
 * EnsureTabControllerWorkspace and checks what becomes of the controller. Under a read hold the
 * call only reports whether a rebuild is due; under the write hold it carries the rebuild out and
 * then reports false, or gives an error. The usual mismatch is made by building a tab in work_ and
 * then pointing its session_path at a session stored for other_. The order matters: a path changed
 * before BuiltTab would already shape the first controller.
 */
#include "desktop/tabs/tab_repair.h"

#include <gtest/gtest.h>

#include "desktop/sessions/session_stub_test.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_repair_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using Hold = TabControllerBuilds::ControllerHold;

class TabRepairTest : public testing::RepairTest {};

// Cases in which the controller must stay: the repair decides nothing is due, both
// under a read hold and under the write hold.
TEST_F(TabRepairTest, ControllersThatMayNotOrNeedNotBeReplacedStay) {
  // arrange runs on a tab that is already built, so the controller still reflects the state before
  // the change.
  struct Case {
    std::string name;
    std::function<void(WorkspaceTab&)> arrange;
  };
  const Case cases[] = {
      {"the same root and session", [](WorkspaceTab&) {}},
      {"the root written differently",
       [&](WorkspaceTab& t) { t.place.workspace_root = " " + work_.path() + "/. "; }},
      {"a read-only channel tab",
       [&](WorkspaceTab& t) {
         // The session path alone would make a rebuild due, as the next test shows; read_only is
         // what holds it back.
         t.read_only = true;
         t.session_path = OtherSession();
       }},
  };
  for (const Case& c : cases) {
    auto tab = BuiltTab();
    auto ctrl = tab->ctrl;
    c.arrange(*tab);
    // The read pass must leave the tab untouched, so the write pass judges the same state.
    for (Hold hold : {Hold::kRead, Hold::kWrite}) {
      auto due = tabs_.controllers().builds().EnsureTabControllerWorkspace(tab, hold);
      ASSERT_TRUE(due) << c.name << ": " << due.error().Text();
      EXPECT_FALSE(*due) << c.name;
      EXPECT_EQ(tab->ctrl, ctrl) << c.name;
    }
    // Every round adds a tab under the same id, so the controller is closed here rather than left
    // to the fixture, which closes only what the registry still lists.
    ctrl->Close();
    tab->ctrl = nullptr;
  }
}

TEST_F(TabRepairTest, AControllerInAnotherSessionDirectoryIsRebuiltInTheTabsWorkspace) {
  auto tab = BuiltTab();
  auto old = tab->ctrl;
  const std::string other = OtherSession();
  tab->session_path = other;  // the tab was moved onto the other project's session

  auto due = tabs_.controllers().builds().EnsureTabControllerWorkspace(tab, Hold::kRead);
  ASSERT_TRUE(due);
  EXPECT_TRUE(*due);
  EXPECT_EQ(tab->ctrl, old);  // a reader only learns

  // False here means nothing is left to do, not that nothing was done; the changed controller
  // below shows the rebuild.
  due = tabs_.controllers().builds().EnsureTabControllerWorkspace(tab, Hold::kWrite);
  ASSERT_TRUE(due) << due.error().Text();
  EXPECT_FALSE(*due);
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  EXPECT_NE(tab->ctrl, old);
  // The tab's own root moves too: it was work_, and the session's meta names other_.
  EXPECT_EQ(tab->place.workspace_root, other_.path());
  EXPECT_EQ(tab->ctrl->WorkspaceRoot(), other_.path());
  EXPECT_EQ(tab->ctrl->SessionPath(), other);
  EXPECT_NE(tab->sink, nullptr);
  // Settled: a second look finds nothing to do.
  auto again = tabs_.controllers().builds().EnsureTabControllerWorkspace(tab, Hold::kRead);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(TabRepairTest, AControllerWithAPromptOpenIsNotRebuilt) {
  auto tab = BuiltTab("plan");
  auto ctrl = tab->ctrl;
  // The reply is queued before the submit, and the wait below ensures the prompt is open before
  // the repair looks.
  server_.Push(TextReply("the plan"));
  ctrl->Submit("make a plan");
  ASSERT_TRUE(sink_->WaitFor(event::Kind::kApprovalRequest));
  tab->session_path = OtherSession();
  auto due = tabs_.controllers().builds().EnsureTabControllerWorkspace(tab, Hold::kWrite);
  ASSERT_TRUE(due);
  EXPECT_FALSE(*due);
  EXPECT_EQ(tab->ctrl, ctrl);
  ctrl->Cancel();
}

TEST_F(TabRepairTest, AFailedRebuildLeavesTheTabWithoutAController) {
  auto tab = BuiltTab();
  tab->session_path = OtherSession();
  // Written after the tab is built, so the first build succeeds and only the rebuild fails.
  boot::testing::WriteFile(home_.Join("config/config.toml"),
                           "default_model = \"gone/x\"\n");  // no provider any more
  auto due = tabs_.controllers().builds().EnsureTabControllerWorkspace(tab, Hold::kWrite);
  ASSERT_FALSE(due);
  // rfind from position 0 tests for a prefix; the start's own reason follows it.
  EXPECT_EQ(due.error().Text().rfind("workspace failed to restart with corrected root", 0), 0u)
      << due.error().Text();
  // The old controller is not put back when its replacement fails; startup_err keeps the reason.
  EXPECT_EQ(tab->ctrl, nullptr);
  EXPECT_NE(tab->build.startup_err, "");
}

// The same failure in a Chinese interface: the frame is said in its language, the
// start's own reason inside it as the build gave it.
TEST_F(TabRepairTest, AFailedRebuildIsSaidInTheInterfacesLanguage) {
  auto tab = BuiltTab();
  tab->session_path = OtherSession();
  boot::testing::WriteFile(home_.Join("config/config.toml"), "default_model = \"gone/x\"\n");
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  auto due = tabs_.controllers().builds().EnsureTabControllerWorkspace(tab, Hold::kWrite);
  ASSERT_FALSE(due);
  EXPECT_EQ(due.error().Text(), "工作区改用更正后的文件夹重新启动失败：" + tab->build.startup_err);
  EXPECT_NE(tab->build.startup_err, "");
}

// A controller that throws when asked where it runs is left alone.
class ThrowingSession : public testing::StubSession {
 public:
  const std::string& WorkspaceRoot() const override { throw std::runtime_error("gone"); }
  Error Snapshot() override {
    ++saves;
    return {};
  }
  void Close() override { ++closes; }
  // Counted to show that the repair neither saved nor closed the session.
  int saves = 0, closes = 0;
};

TEST_F(TabRepairTest, AControllerThatThrowsWhenAskedIsLeftAlone) {
  auto session = std::make_shared<ThrowingSession>();
  auto tab = std::make_shared<WorkspaceTab>();
  tab->id = "tab_throws";
  tab->place.scope = "project";
  tab->place.workspace_root = work_.path();
  // A mismatched session, so that only the throw can explain why no rebuild is due.
  tab->session_path = OtherSession();
  tab->ctrl = session;
  tabs_.tab_steps().AddTab(tab);
  EXPECT_EQ(SafeControllerWorkspaceRoot(session.get()), std::nullopt);
  auto due = tabs_.controllers().builds().EnsureTabControllerWorkspace(tab, Hold::kWrite);
  ASSERT_TRUE(due);
  EXPECT_FALSE(*due);
  EXPECT_EQ(tab->ctrl, session);
  EXPECT_EQ(session->saves + session->closes, 0);
  tab->ctrl = nullptr;
}

}  // namespace
}  // namespace kestrune::desktop
