/*
 * Checks how open tabs are listed as TabMeta records and encoded for the page, and which settings
 * a newly opened tab takes from the active one or from its stored session. The tests build
 * WorkspaceTab objects by hand, register them with AddTab and read them back through ListTabs, so
 * they cover the path from tab state to record to JSON. The first tab added becomes the active one
 * and stays so until SetActiveTab is called, which several expectations rest on. Stored session
 * data is written with SaveBranchMeta before the tab that uses it is listed or built.
 */
#include "desktop/tabs/tab_meta.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent/store/branch_meta.h"
#include "desktop/tabs/opening_test_util.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;
using testing::OpeningTest;
using testing::TabOwners;

// A controller with background jobs and a research task but no running turn, which lets the test
// see that jobs by themselves mark a tab as running.
class BusySession : public control::stub::StubSession {
 public:
  control::RuntimeStatus RuntimeStatus() const override {
    control::RuntimeStatus st;
    st.BackgroundJobs = 2;
    st.Cancellable = true;
    st.SubmissionID = "sub_1";
    st.RunGeneration = 7;
    st.TurnStartedAt = 1765000000000;
    return st;
  }
  // Leaves pivot_required unset, so the expected record shows it as false: this short form writes
  // its false flag, unlike the kZero fields of TabMeta.
  std::optional<autoresearch::Summary> AutoResearchSummary() const override {
    autoresearch::Summary s;
    s.task_id = "ar_1";
    s.status = "running";
    s.iteration = 3;
    s.stale_count = 1;
    return s;
  }
};

// Derives the topic from the id, so "tab_a" gets the topic id "topic_tab_a" and the title "Title
// tab_a". The tab has no controller and is not registered; the caller changes its settings first
// and then hands it to AddTab.
std::shared_ptr<WorkspaceTab> NewTab(const std::string& id, const std::string& scope,
                                     const std::string& root) {
  auto tab = std::make_shared<WorkspaceTab>();
  tab->id = id;
  tab->place.scope = scope;
  tab->place.workspace_root = root;
  tab->place.topic_id = "topic_" + id;
  tab->place.topic_title = "Title " + id;
  return tab;
}

// The identities are the sink's; the golden record names them by their form only.
Json Listed(TabOwners& tabs, size_t i) {
  // Lists the tabs afresh on each call, so i is a position in the current tab order and must be
  // below the number of open tabs.
  Json j = ToJson(tabs.tab_runtimes().opening().ListTabs())[i];
  EXPECT_TRUE(j["sessionId"].get<std::string>().starts_with("session_"));
  EXPECT_TRUE(j["bindingId"].get<std::string>().starts_with("binding_"));
  j["sessionId"] = "S";
  j["bindingId"] = "B";
  return j;
}

// Compares one idle tab as a whole record, then checks a busy tab key by key. The whole comparison
// also catches a key that should have been left out.
TEST_F(OpeningTest, TabMetaFieldsAndOmissions) {
  std::string root = Project("alpha");
  auto idle = NewTab("tab_a", "project", root);
  // The stored word "eco" is listed as "economy", so the record carries the normalized token mode
  // and not the tab's own spelling.
  idle->settings.token_mode = "eco";
  idle->settings.mode = "plan";
  idle->settings.tool_approval_mode = "auto";
  // Only the goal is set here, yet the record must also hold a goalStatus of "running", which is
  // worked out for a tab that has a goal.
  idle->settings.goal = "ship it";
  idle->label = "alpha";
  tabs_->tab_steps().AddTab(idle);
  // The literal is parsed and dumped again so that its line breaks and spacing do not count. It
  // has no backgroundJobs, readOnly or submissionId, since these are zero, false and blank for
  // this tab.
  EXPECT_EQ(
      Listed(*tabs_, 0).dump(), Json::parse(R"({"id":"tab_a","sessionId":"S","bindingId":"B","scope":"project",
      "workspaceRoot":")" + root + R"(","workspaceName":"alpha","workspacePath":")" +
                                           root + R"(",
      "topicId":"topic_tab_a","topicTitle":"Title tab_a","label":"alpha","ready":false,"running":false,
      "cancellable":false,"mode":"plan","collaborationMode":"plan","toolApprovalMode":"auto","tokenMode":"economy",
      "studentMode":false,"skillProfile":"standard","goal":"ship it","goalStatus":"running","active":true,"cwd":")" +
                                           root + R"("})")
                                   .dump());

  // A global tab with a busy controller and a recovered session; not the active one.
  std::string session = dir_.Join("s/rec.jsonl");
  fs::create_directories(dir_.Join("s"));
  agent::BranchMeta meta;
  meta.recovered = true;
  meta.recovery_reason = "crash";
  meta.recovery_digest = "d1";
  meta.parent_id = "p1";
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the save
  // succeeded. The recovery fields expected below come from this stored record, as nothing on the
  // tab itself sets them.
  ASSERT_FALSE(agent::SaveBranchMeta(session, meta));
  // A global tab has no root folder, so its workspaceName is the fixed "Global" and its
  // workspacePath is left out.
  auto busy = NewTab("tab_b", "global", "");
  busy->session_path = session;
  busy->read_only = true;
  busy->build.ready = true;
  busy->build.startup_err = "boom";
  busy->ctrl = std::make_shared<BusySession>();
  tabs_->tab_steps().AddTab(busy);
  Json b = Listed(*tabs_, 1);
  for (const char* gone :
       {"workspacePath", "gitBranch", "projectColor", "pendingPrompt", "cancelRequested", "goal"})
    EXPECT_FALSE(b.contains(gone)) << gone;
  EXPECT_EQ(b["workspaceName"], "Global");
  EXPECT_EQ(b["sessionPath"], session);
  EXPECT_EQ(b["readOnly"], true);
  EXPECT_EQ(b["running"], true) << "background jobs alone keep the tab running";
  EXPECT_EQ(b["backgroundJobs"], 2);
  EXPECT_EQ(b["submissionId"], "sub_1");
  EXPECT_EQ(b["runGeneration"], 7);
  EXPECT_EQ(b["turnStartedAt"], 1765000000000);
  EXPECT_EQ(b["autoResearch"].dump(),
            R"({"taskId":"ar_1","status":"running","iteration":3,"pivotRequired":false,"staleCount":1})");
  EXPECT_EQ(b["recovered"], true);
  EXPECT_EQ(b["recoveryReason"], "crash");
  EXPECT_EQ(b["recoveryDigest"], "d1");
  EXPECT_EQ(b["recoveryParentId"], "p1");
  EXPECT_EQ(b["startupErr"], "boom");
  EXPECT_EQ(b["active"], false);
}

// Traces the repair of a damaged order: "tab_ghost" names no open tab and is dropped, the second
// "tab_d" is a duplicate and is dropped, and the missing "tab_b" and "tab_c" are appended. These
// two come in id order although "tab_c" was added first.
TEST_F(OpeningTest, ATabMissingFromTheOrderIsListedLastAndTheOrderRepaired) {
  for (const char* id : {"tab_c", "tab_a", "tab_b", "tab_d"}) tabs_->tab_steps().AddTab(NewTab(id, "global", ""));
  TabOrderTestPeer::Order(*tabs_) = {"tab_d", "tab_ghost", "tab_a", "tab_d"};
  std::vector<std::string> listed;
  for (const TabMeta& m : tabs_->tab_runtimes().opening().ListTabs()) listed.push_back(m.id);
  const std::vector<std::string> want{"tab_d", "tab_a", "tab_b", "tab_c"};
  EXPECT_EQ(listed, want);
  // Listing also writes the repaired order back into memory, so this is more than a filtered view
  // of the old one.
  EXPECT_EQ(TabOrderTestPeer::Order(*tabs_), want);
  EXPECT_FALSE(fs::exists(State("desktop-tabs.json"))) << "the repair is not saved by itself";
}

TEST_F(OpeningTest, OnlyTheActiveEntryCarriesItsGitBranch) {
  std::string repo = Project("repo");
  // The repository has no commit yet, so the branch name has to be found even when HEAD points at
  // a branch that does not exist so far.
  ASSERT_EQ(std::system(("git init -q -b feature/x " + repo).c_str()), 0);
  fs::create_directories(repo + "/sub");
  // The first tab sits in a folder below the repository's root, so the branch lookup has to work
  // from a subfolder too.
  tabs_->tab_steps().AddTab(NewTab("tab_a", "project", repo + "/sub"));
  tabs_->tab_steps().AddTab(NewTab("tab_b", "project", repo));
  tabs_->tab_steps().AddTab(NewTab("tab_c", "project", Project("plain")));
  // Lists again on each call, so the result follows the SetActiveTab calls between the
  // expectations.
  auto branches = [&] {
    std::vector<std::string> out;
    for (const TabMeta& m : tabs_->tab_runtimes().opening().ListTabs()) out.push_back(m.git_branch);
    return out;
  };
  EXPECT_EQ(branches(), (std::vector<std::string>{"feature/x", "", ""}));
  ASSERT_FALSE(tabs_->tab_runtimes().opening().SetActiveTab("tab_b"));
  EXPECT_EQ(branches(), (std::vector<std::string>{"", "feature/x", ""}));
  ASSERT_FALSE(tabs_->tab_runtimes().opening().SetActiveTab("tab_c"));
  // The active tab's folder is no repository, so its branch is blank, and the other two stay blank
  // because they are not active.
  EXPECT_EQ(branches(), (std::vector<std::string>{"", "", ""}));
  EXPECT_FALSE(ToJson(tabs_->tab_runtimes().opening().ListTabs()[2]).contains("gitBranch"));
}

// Gives the active tab an unusual value for each setting, so that one carried over by mistake
// shows up. The check is made twice: on the captured settings, and on a tab that is really opened
// from them.
TEST_F(OpeningTest, ANewTabInheritsEffortTokenModeAndMcpViewsOnly) {
  auto active = NewTab("tab_a", "global", "");
  active->settings.model = "their-model";
  active->settings.effort = "high";
  active->settings.token_mode = "economy";
  active->settings.mode = "plan-yolo";
  active->settings.tool_approval_mode = "yolo";
  active->settings.student_mode = true;
  active->settings.skill_profile = "student";
  McpServerView files;
  files.name = "files";
  files.env_keys = {"TOKEN"};
  active->settings.disabled_mcp_servers["files"] = files;
  active->settings.mcp_order = {"files", "web"};
  tabs_->tab_steps().AddTab(active);

  NewTabSessionState captured = tabs_->tab_runtimes().opening().CaptureNewTabSessionState();
  // Compared with the default and not with a fixed name, so the test holds whatever model the
  // defaults choose.
  EXPECT_EQ(captured.model, tabs_->tab_runtimes().opening().DefaultNewTabSessionState().model);
  EXPECT_EQ(captured.mode, "normal");
  EXPECT_EQ(captured.tool_approval_mode, "ask");
  EXPECT_FALSE(captured.student_mode);
  EXPECT_EQ(captured.skill_profile, "standard");

  auto opened = tabs_->tab_runtimes().opening().OpenProjectTab(Project("beta"), "t");
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto tab = tabs_->tab_registry().TabByID(opened->id);
  EXPECT_EQ(tab->settings.effort, std::optional<std::string>("high"));
  EXPECT_EQ(tab->settings.token_mode, "economy");
  EXPECT_EQ(tab->settings.disabled_mcp_servers, active->settings.disabled_mcp_servers);
  EXPECT_EQ(tab->settings.mcp_order, active->settings.mcp_order);
  EXPECT_NE(tab->settings.model, "their-model");
  EXPECT_EQ(tab->settings.mode, "normal");
  EXPECT_FALSE(tab->settings.student_mode);
  // Changed only after the second tab was opened: the new tab must hold its own copy of the server
  // views, so that later edits to one tab do not reach the other.
  active->settings.disabled_mcp_servers["files"].env_keys.push_back("MORE");
  EXPECT_EQ(tab->settings.disabled_mcp_servers["files"].env_keys, std::vector<std::string>{"TOKEN"});
}

// The session's stored words replace the mode, approval and token mode passed in, while model and
// effort, which this record does not set, come from the settings.
TEST_F(OpeningTest, StoredSessionSettingsWinOverTheNewTabsOwn) {
  std::string session = dir_.Join("stored.jsonl");
  agent::BranchMeta meta;
  meta.token_mode = "economy";
  meta.mode = "plan";
  meta.tool_approval_mode = "auto";
  meta.goal = "finish";
  meta.skill_profile = "student";
  ASSERT_FALSE(agent::SaveBranchMeta(session, meta));
  NewTabSessionState settings;
  settings.model = "m";
  settings.effort = "low";
  settings.mode = "yolo";
  settings.tool_approval_mode = "yolo";
  auto tab = tabs_->tab_runtimes().opening().NewWorkspaceTabFromSessionState("tab_n", "global", "/r", "t", "T",
                                                                            session, settings);
  EXPECT_EQ(tab->id, "tab_n");
  EXPECT_EQ(tab->session_path, session);
  EXPECT_EQ(tab->settings.model, "m");
  EXPECT_EQ(tab->settings.effort, std::optional<std::string>("low"));
  EXPECT_EQ(tab->settings.token_mode, "economy");
  EXPECT_EQ(tab->settings.mode, "plan");
  EXPECT_EQ(tab->settings.tool_approval_mode, "auto");
  EXPECT_EQ(tab->settings.goal, "finish");
  // Neither the settings nor the stored record sets this flag; it follows from the stored skill
  // profile "student".
  EXPECT_TRUE(tab->settings.student_mode);
  EXPECT_EQ(tab->settings.skill_profile, "student");

  // No record was saved for this session path, so the passed settings stand, and the token mode is
  // the "full" that NewTabSessionState starts with.
  auto plain = tabs_->tab_runtimes().opening().NewWorkspaceTabFromSessionState(
      "tab_p", "global", "/r", "t", "T", dir_.Join("none.jsonl"), settings);
  EXPECT_EQ(plain->settings.mode, "yolo");
  EXPECT_EQ(plain->settings.tool_approval_mode, "yolo");
  EXPECT_EQ(plain->settings.token_mode, "full");
}

}  // namespace
}  // namespace kestrune::desktop
