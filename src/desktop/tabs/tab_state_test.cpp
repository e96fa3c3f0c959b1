#include "desktop/tabs/tab_state.h"

#include <gtest/gtest.h>

#include "agent/store/branch_meta.h"
#include "desktop/core/state_test_util.h"
#include "desktop/tabs/tab.h"

namespace kestrune::desktop {
namespace {

TEST(TabSettingWords, NormaliseAsTheTabsFileAndMetaWriteThem) {
  struct ModeCase {
    std::string word, normal;
    bool plan, yolo;
  };
  for (const ModeCase& c : std::vector<ModeCase>{{"plan", "plan", true, false},
                                                 {"yolo", "yolo", false, true},
                                                 {"plan-yolo", "plan-yolo", true, true},
                                                 {"yolo-plan", "plan-yolo", true, true},
                                                 {"Plan", "normal", false, false},
                                                 {" plan", "normal", false, false},
                                                 {"", "normal", false, false}}) {
    EXPECT_EQ(NormalizeTabMode(c.word), c.normal) << c.word;
    EXPECT_EQ(TabModeHasPlan(c.word), c.plan) << c.word;
    EXPECT_EQ(TabModeHasAutoApproveTools(c.word), c.yolo) << c.word;
    EXPECT_EQ(TabModeFromAxes(c.plan, c.yolo), c.normal) << c.word;
  }
  for (auto [word, want] : std::vector<std::pair<std::string, std::string>>{{" AUTO ", "auto"},
                                                                            {"full", "yolo"},
                                                                            {"Yolo", "yolo"},
                                                                            {"bypass", "yolo"},
                                                                            {"FULL-ACCESS", "yolo"},
                                                                            {"never", "ask"},
                                                                            {"", "ask"}})
    EXPECT_EQ(NormalizeToolApprovalMode(word), want) << word;
  for (auto [word, want] : std::vector<std::pair<std::string, std::string>>{{"economy", "economy"},
                                                                            {" Eco ", "economy"},
                                                                            {"minimal", "economy"},
                                                                            {"full", "full"},
                                                                            {"", "full"}})
    EXPECT_EQ(NormalizeTokenMode(word), want) << word;
  for (auto [word, want] : std::vector<std::pair<std::string, std::string>>{
           {" STUDENT ", "student"}, {"standard", "standard"}, {"teacher", "standard"}})
    EXPECT_EQ(NormalizeSkillProfile(word), want) << word;
  EXPECT_EQ(NormalizedTabSessionProfile(false, " STUDENT "), (TabSessionProfile{true, "student"}));
  EXPECT_EQ(NormalizedTabSessionProfile(true, "standard"), (TabSessionProfile{true, "student"}));
  EXPECT_EQ(NormalizedTabSessionProfile(false, ""), (TabSessionProfile{false, "standard"}));
}

TEST(TabSettingWords, PersistedFormsLeaveDefaultsOut) {
  EXPECT_EQ(PersistedTabTokenMode("full"), "");
  EXPECT_EQ(PersistedTabTokenMode("eco"), "economy");
  EXPECT_EQ(PersistedTabMode("normal"), "");
  EXPECT_EQ(PersistedTabMode("yolo-plan"), "plan-yolo");
  EXPECT_EQ(PersistedToolApprovalMode("ask"), "");
  EXPECT_EQ(PersistedToolApprovalMode("bypass"), "yolo");
  EXPECT_EQ(PersistedToolApprovalMode("auto"), "auto");
  WorkspaceTab tab;
  tab.settings.goal = "  ship it ";
  EXPECT_EQ(PersistedTabGoal(&tab), "ship it");
  tab.settings.goal = " ";
  EXPECT_EQ(PersistedTabGoal(&tab), "");
  EXPECT_EQ(PersistedTabGoal(nullptr), "");
}

TEST(TabSettingWords, ApplyingStateLetsTheApprovalDecideAutoApproval) {
  struct Case {
    std::string mode, approval, want_mode, want_approval;
  };
  for (const Case& c : std::vector<Case>{{"yolo", "auto", "normal", "auto"},
                                         {"plan", "yolo", "plan-yolo", "yolo"},
                                         {"plan", "FULL-ACCESS", "plan-yolo", "yolo"},
                                         {"yolo", "", "yolo", "yolo"},
                                         {"plan-yolo", "ask", "plan-yolo", "yolo"},
                                         {"plan-yolo", "auto", "plan", "auto"}}) {
    WorkspaceTab tab;
    TabSessionState s;
    s.mode = c.mode;
    s.tool_approval_mode = c.approval;
    s.goal = "  g ";
    s.skill_profile = "Student";
    ApplyTabSessionState(&tab, s);
    EXPECT_EQ(tab.settings.mode, c.want_mode) << c.mode << "/" << c.approval;
    EXPECT_EQ(tab.settings.tool_approval_mode, c.want_approval) << c.mode << "/" << c.approval;
    EXPECT_EQ(tab.settings.goal, "g");
    EXPECT_TRUE(tab.settings.student_mode);
    EXPECT_EQ(tab.settings.skill_profile, "student");
  }
  ApplyTabSessionState(nullptr, {});  // nothing to do, nothing breaks
}

class TabStateFromMeta : public testing::PrivateRootsTest {
 protected:
  std::string session_ = dir_.Join("s1.jsonl");
};

TEST_F(TabStateFromMeta, ReadsModesAndOnlyARunningGoal) {
  agent::BranchMeta meta;
  meta.mode = "yolo";
  meta.goal = " finish the port ";
  TabSessionState s = TabSessionStateFromMeta(session_, meta);
  EXPECT_EQ(s.mode, "yolo");
  EXPECT_EQ(s.tool_approval_mode, "yolo");
  EXPECT_EQ(s.goal, "finish the port") << "without a goal state file the meta goal is restored";

  meta.mode = "plan";
  meta.tool_approval_mode = "FULL-ACCESS";
  s = TabSessionStateFromMeta(session_, meta);
  EXPECT_EQ(s.mode, "plan");
  EXPECT_EQ(s.tool_approval_mode, "yolo");
  WorkspaceTab tab;
  ApplyTabSessionState(&tab, s);
  EXPECT_EQ(tab.settings.mode, "plan-yolo");

  Write(dir_.Join("s1.goal-state.json"), R"({"goal":"finish the port","status":"stopped"})");
  EXPECT_EQ(TabSessionStateFromMeta(session_, meta).goal, "") << "a stopped goal stays stopped";
  Write(dir_.Join("s1.goal-state.json"), R"({"goal":"the tracked goal","status":"running"})");
  EXPECT_EQ(TabSessionStateFromMeta(session_, meta).goal, "the tracked goal");
  Write(dir_.Join("s1.goal-state.json"), "{not json");
  EXPECT_EQ(TabSessionStateFromMeta(session_, meta).goal, "finish the port");
}

TEST_F(TabStateFromMeta, LoadsFromTheSessionsMetaOrGivesDefaults) {
  LoadedTabSessionState none = LoadTabSessionState(session_, false, " student ");
  EXPECT_FALSE(none.found);
  TabSessionState want;
  want.student_mode = true;
  want.skill_profile = "student";
  EXPECT_EQ(none.state, want);

  ASSERT_FALSE(agent::UpdateBranchMetaPreserveUpdated(session_, [](agent::BranchMeta& m) {
    m.token_mode = "economy";
    m.skill_profile = "STUDENT";
  }));
  LoadedTabSessionState got = LoadTabSessionState(session_, false, "");
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.state.token_mode, "economy");
  EXPECT_TRUE(got.state.student_mode);

  Write(agent::BranchMetaPath(session_), "{broken");
  EXPECT_FALSE(LoadTabSessionState(session_, false, "").found) << "an undecodable meta reads as none";
}

}  // namespace
}  // namespace kestrune::desktop
