/*
 * Checks how the page's mode words change a tab's stored settings and which calls reach its
 * controller, in which order. Each test registers a tab whose ModeSession records the calls made
 * on it, drives TabModes through the tab owners, and compares the stored words with that record.
 * The tab "t" is the active one, so the setters without a tab id reach it. Failed saves are not
 * exercised here.
 */
#include <gtest/gtest.h>

#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/core/state_test_util.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/tabs/mode_session_test.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

using testing::ModeSession;

class TabModesTest : public testing::PrivateRootsTest {
 protected:
  // Registers the tab at once, so settings changed on the returned pointer afterwards are changes
  // to a live tab. A null ctrl stands for a tab whose controller is not built yet. Some tests call
  // this repeatedly with the same id and rely on the newest tab being the one that the setters
  // reach.
  std::shared_ptr<WorkspaceTab> Tab(const std::string& id, std::shared_ptr<ModeSession> ctrl) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->ctrl = std::move(ctrl);
    tabs_.tab_steps().AddTab(tab);
    return tab;
  }
  testing::TabOwners tabs_{{.sessions = NewDesktopSessions()}};
};

using Calls = std::vector<std::string>;

// The steps run in order on one tab and build on each other: "auto" survives the first three, the
// yolo steps replace it, and "normal" then leaves "ask". Reordering the rows would change the
// expected approvals.
TEST_F(TabModesTest, ModeWordsAreExactAndTheApprovalFollows) {
  auto ctrl = std::make_shared<ModeSession>();
  auto tab = Tab("t", ctrl);
  tab->settings.tool_approval_mode = "auto";
  struct Step {
    std::string word, mode, approval;
    Calls calls;  // the mode always before the approval word
  } steps[] = {
      {"plan", "plan", "auto", {"mode plan", "approval auto"}},
      {"PLAN", "normal", "auto", {"mode -", "approval auto"}},
      {" plan", "normal", "auto", {"mode -", "approval auto"}},
      {"yolo-plan", "plan-yolo", "yolo", {"mode plan+yolo", "approval yolo"}},
      {"yolo", "yolo", "yolo", {"mode -+yolo", "approval yolo"}},
      {"normal", "normal", "ask", {"mode -", "approval ask"}},
      {"", "normal", "ask", {"mode -", "approval ask"}},
  };
  for (const auto& s : steps) {
    // Cleared for each step, so the comparison sees only the calls of that step.
    ctrl->calls.clear();
    tabs_.turns().modes().SetMode(s.word);
    EXPECT_EQ(tab->settings.mode, s.mode) << "'" << s.word << "'";
    EXPECT_EQ(tab->settings.tool_approval_mode, s.approval) << "'" << s.word << "'";
    EXPECT_EQ(ctrl->calls, s.calls) << "'" << s.word << "'";
    EXPECT_EQ(ctrl->approval, s.approval) << "'" << s.word << "'";
  }
  // The stored words reach the tabs file, so they come back after a restart.
  tabs_.turns().modes().SetModeForTab("t", "plan-yolo");
  EXPECT_NE(Read(State("desktop-tabs.json")).find("plan-yolo"), std::string::npos);
}

TEST_F(TabModesTest, SettersLeaveUnknownTabsAlone) {
  auto ctrl = std::make_shared<ModeSession>();
  auto tab = Tab("t", ctrl);
  tabs_.turns().modes().SetModeForTab("gone", "plan");
  tabs_.turns().modes().SetModeForTab(" t ", "plan");  // not trimmed: no tab, and no fall-back to the active one
  tabs_.turns().modes().SetCollaborationModeForTab(" t", "plan");
  EXPECT_EQ(tab->settings.mode, "normal");
  EXPECT_TRUE(ctrl->calls.empty());
}

// Runs each start word with the flag on and off, including the cases where nothing changes, such
// as "plan" with plan mode switched on.
TEST_F(TabModesTest, PlanModeAloneKeepsFullAuto) {
  struct Case {
    std::string from;
    bool on;
    std::string want;
  } cases[] = {
      {"normal", true, "plan"},     {"normal", false, "normal"},      {"plan", false, "normal"},
      {"plan", true, "plan"},       {"yolo", true, "plan-yolo"},      {"yolo", false, "yolo"},
      {"plan-yolo", false, "yolo"}, {"plan-yolo", true, "plan-yolo"},
  };
  // The second pass has no controller, so the current mode is read from the tab's stored word
  // instead of the live flags; both sources must give the same result.
  for (bool live : {true, false}) {
    auto tab = Tab("t", live ? std::make_shared<ModeSession>() : nullptr);
    for (const auto& c : cases) {
      tabs_.turns().modes().SetMode(c.from);
      tabs_.turns().modes().SetPlanMode(c.on);
      EXPECT_EQ(tab->settings.mode, c.want)
          << c.from << (c.on ? " on" : " off") << (live ? " live" : " stored");
    }
  }
}

// Only "goal" in any case or spacing keeps "ship it"; the unknown word "pair" acts as "normal" and
// clears it.
TEST_F(TabModesTest, CollaborationModeKeepsOrClearsTheGoal) {
  struct Case {
    std::string word, approval, mode, goal;
    Calls calls;
  } cases[] = {
      {" Goal ", "yolo", "yolo", "ship it", {"plan off", "goal ship it"}},
      {"goal", "auto", "normal", "ship it", {"plan off", "goal ship it"}},
      {"plan", "yolo", "plan-yolo", "", {"plan on", "goal "}},
      {"PLAN", "ask", "plan", "", {"plan on", "goal "}},
      {"normal", "yolo", "yolo", "", {"plan off", "goal "}},
      {"pair", "ask", "normal", "", {"plan off", "goal "}},
  };
  for (const auto& c : cases) {
    auto ctrl = std::make_shared<ModeSession>();
    // Set on the controller and not on the tab, so a result such as "plan-yolo" shows that the
    // live approval word was used.
    ctrl->approval = c.approval;
    auto tab = Tab("t", ctrl);
    tab->settings.goal = "ship it";
    tabs_.turns().modes().SetCollaborationMode(c.word);
    EXPECT_EQ(tab->settings.mode, c.mode) << c.word;
    EXPECT_EQ(tab->settings.goal, c.goal) << c.word;
    EXPECT_EQ(ctrl->calls, c.calls) << c.word;  // the approval is not touched
  }
}

TEST_F(TabModesTest, StoredWordsReachANewControllerModeFirst) {
  auto ctrl = std::make_shared<ModeSession>();
  TabModes::ApplyTabModeToController(ctrl.get(), "plan");
  // The approval word is normalized on its way, blanks and capitals included, so " Full-Access "
  // arrives as "yolo".
  TabModes::ApplyTabToolApprovalModeToController(ctrl.get(), " Full-Access ");
  // Both calls must return quietly without a controller, as for a tab still being built.
  TabModes::ApplyTabModeToController(nullptr, "plan");
  TabModes::ApplyTabToolApprovalModeToController(nullptr, "auto");
  EXPECT_EQ(ctrl->calls, (Calls{"mode plan", "approval yolo"}));
}

}  // namespace
}  // namespace kestrune::desktop
