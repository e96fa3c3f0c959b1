// Switching a tab's student mode through the settings and the ends of tabs as the App
// composes them (without the App), started, with real controllers, real skill folders
// (one in the workspace's conventional folder, one a student root) and a loopback
// model service: what a switch changes, and that every way it can fail leaves the
// tab, its controller and the tabs file as they were.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/store/lease.h"
#include "base/filepath.h"
#include "boot/system_prompt.h"
#include "control/session_api.h"
#include "desktop/app/tab_ends.h"
#include "desktop/entry.h"
#include "desktop/tabs/lease_holder_test_util.h"
#include "desktop/settings/skill_profiles.h"
#include "desktop/app/settings_ends_test_util.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/workspace/workspace_change_snapshots.h"
#include "event/event.h"
#include "fileutil/file.h"
#include "plugin/server_launch.h"
#include "provenance/reject_fixtures.h"
#include "skill/skill.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using boot::testing::WriteFile;
using testing::LeaseHolder;
using testing::SettingsEndsTest;
using testing::WaitUntil;

// Ended and reaped, or ended and waiting to be reaped.
bool ProcessGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Lets the builds that match through, and holds the first other one in Build until
// opened.
class BuildGate {
 public:
  void Hold(WorkspaceTab&, boot::Options& o, bool hold_student) {
    std::unique_lock lock(mu_);
    if (o.StudentMode != hold_student || passed_) return;
    passed_ = true;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, open_ = false, passed_ = false;
};

class StudentModeTest : public SettingsEndsTest {
 protected:
  StudentModeTest() {
    MakeApp(Seams());
    WriteUserConfig();
    WriteFile(work_.Join(".kestrune/skills/conventional.md"), "---\ndescription: a project skill\n---\nbody\n");
    WriteFile(home_.Join("student-skills/tutor.md"), "---\ndescription: a student skill\n---\nbody\n");
    EXPECT_FALSE(UpdateDesktopSkillProfile("student", [&](DesktopSkillProfileSettings& s) {
      s.roots.push_back(home_.Join("student-skills"));
      return Error();
    }));
  }
  // app_: new owners with the seams over the program's change snapshot cache, as the
  // App's services bring it, in place of ones that have built no tab yet.
  void MakeApp(TabSeams seams) {
    SettingsEndsTest::MakeApp(testing::SettingsEndsOwners::Parts{
        .seams = std::move(seams), .workspace_changes = NewWorkspaceChangeSnapshotCache()});
  }
  void Start() { app_->Startup(window_); }
  std::string TabsFile() {
    auto paths = CurrentDesktopRuntimePaths();
    std::ifstream in(filepath::Join(paths->state_root, std::string(kTabsFileName)));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Json TabEntry(const std::string& id) {
    auto doc = ParseJson(TabsFile());
    if (doc)
      for (const auto& e : (*doc)["tabs"])
        if (e.value("id", "") == id) return e;
    return Json();
  }
  std::vector<std::string> SkillNames(const WorkspaceTab& tab) {
    std::vector<std::string> out;
    for (const auto& s : tab.ctrl->Skills()) out.push_back(s.name);
    return out;
  }
  bool HasSkill(const WorkspaceTab& tab, const std::string& name) {
    auto names = SkillNames(tab);
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  std::string SystemPrompt(const WorkspaceTab& tab) {
    for (const auto& m : tab.ctrl->History())
      if (m.role == "system") return m.content;
    return "";
  }
  // A registered tab that has never been built.
  std::shared_ptr<WorkspaceTab> Unbuilt() {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = "tab_unbuilt_" + std::to_string(++made_);
    tab->place.scope = "project";
    tab->place.workspace_root = work_.path();
    tab->settings.model = "loop/m";
    tab->sink = TabEventSink::ForTab(tab.get(), app_.get(), nullptr);
    app_->tab_steps().AddTab(tab);
    return tab;
  }
};

TEST_F(StudentModeTest, ASwitchGoesOnWithTheConversationInTheStudentProfile) {
  auto tab = Tab();
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  Start();
  EXPECT_TRUE(HasSkill(*tab, "conventional"));
  EXPECT_FALSE(HasSkill(*tab, "tutor"));
  auto old = tab->ctrl;
  ASSERT_FALSE(app_->tab_agent_settings().SetStudentMode(true));
  ASSERT_NE(tab->ctrl, old);
  EXPECT_TRUE(tab->settings.student_mode);
  EXPECT_EQ(tab->settings.skill_profile, "student");
  Json entry = TabEntry(tab->id);
  EXPECT_EQ(entry.value("studentMode", false), true) << entry.dump();
  EXPECT_EQ(entry.value("skillProfile", ""), "student") << entry.dump();
  EXPECT_NE(SystemPrompt(*tab).find(std::string(boot::kStudentSection).substr(2, 40)), std::string::npos);
  EXPECT_TRUE(HasSkill(*tab, "tutor"));
  EXPECT_FALSE(HasSkill(*tab, "conventional")) << "a student tab never sees the conventional folders";
  EXPECT_EQ(History(*tab).front(), "remember the word heron");
  server_.Push(TextReply("you remembered"));
  ASSERT_FALSE(app_->turns().SubmitToTab(tab->id, "what was the word?"));
  ASSERT_TRUE(WaitUntil([&] { return !ControllerHasActiveRuntimeWork(tab->ctrl.get()); }));
  EXPECT_EQ(History(*tab).back(), "you remembered");
  // And back.
  ASSERT_FALSE(app_->tab_agent_settings().SetStudentModeForTab(tab->id, false));
  EXPECT_TRUE(HasSkill(*tab, "conventional"));
  EXPECT_EQ(TabEntry(tab->id).value("skillProfile", ""), "standard");
}

TEST_F(StudentModeTest, EveryRefusalAndFailureLeavesTheTabAsItWas) {
  auto tab = Tab();
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  Start();
  EXPECT_EQ(app_->tab_agent_settings().SetStudentModeForTab("tab_nope", true).Text(),
            "tab \"tab_nope\" not found");
  const std::string tabs_before = TabsFile();
  auto old = tab->ctrl;
  {
    SCOPED_TRACE("the mode the tab is in writes nothing");
    ASSERT_FALSE(app_->tab_agent_settings().SetStudentModeForTab(tab->id, false));
    EXPECT_EQ(tab->ctrl, old);
    EXPECT_EQ(TabsFile(), tabs_before);
  }
  {
    SCOPED_TRACE("a failing build");
    WithOptions([](WorkspaceTab&, boot::Options& o) {
      if (o.StudentMode) o.Model = "no-such/model";
    });
    EXPECT_TRUE(app_->tab_agent_settings().SetStudentModeForTab(tab->id, true));
    EXPECT_EQ(tab->ctrl, old);
    EXPECT_FALSE(tab->settings.student_mode);
    EXPECT_EQ(TabsFile(), tabs_before);
    WithOptions(nullptr);
  }
  {
    SCOPED_TRACE("a session lease held by a child process");
    // The tab let its lease go, and another program took the session meanwhile.
    const std::string path = tab->ctrl->SessionPath();
    tab->session_lease.reset();
    auto holder = std::make_unique<LeaseHolder>(path);
    const std::string records = home_.Join("replacement-servers");
    std::filesystem::create_directories(records);
    event::SinkPtr replacement_sink;
    WithOptions([&](WorkspaceTab&, boot::Options& o) {
      if (!o.StudentMode) return;
      replacement_sink = o.Sink;
      // A server of the replacement's own: it ends when the replacement is closed.
      o.SharedHost = nullptr;
      plugin::ServerLaunch launch;
      launch.name = "own";
      launch.command = "python3";
      launch.args = {std::string(KESTRUNE_PLUGIN_TESTDATA) + "/fake_mcp_server.py"};
      launch.env = {{"FAKE_DIR", records}};
      o.ExtraPlugins = {launch};
    });
    Error err = app_->tab_agent_settings().SetStudentModeForTab(tab->id, true);
    WithOptions(nullptr);
    EXPECT_TRUE(err.Is(agent::kErrSessionLeaseHeld)) << err.Text();
    EXPECT_EQ(tab->ctrl, old);
    EXPECT_FALSE(tab->settings.student_mode);
    EXPECT_EQ(TabsFile(), tabs_before);
    std::ifstream starts(records + "/starts");
    int pid = 0;
    ASSERT_TRUE(starts >> pid) << "the replacement was built with its server";
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); })) << "the replacement was closed";
    ASSERT_NE(replacement_sink, nullptr);
    island_->Clear();
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.text = "from the replacement";
    replacement_sink->Emit(e);
    EXPECT_TRUE(island_->Notices().empty()) << "the replacement's sink was retired";
    holder.reset();
    ASSERT_FALSE(app_->controllers().builds().EnsureSessionLease(tab, path));
  }
  {
    SCOPED_TRACE("a busy tab refuses even the mode it is in");
    EXPECT_FALSE(app_->turns().modes().SetModeForTab(tab->id, "plan"));
    island_->Clear();
    server_.Push(TextReply("the plan"));
    tab->ctrl->Submit("plan it");
    ASSERT_TRUE(WaitUntil([&] { return island_->Saw(event::Kind::kApprovalRequest); }));
    const std::string busy =
        "finish or cancel the current turn, answer pending prompts, and stop background jobs before changing "
        "student mode";
    EXPECT_EQ(app_->tab_agent_settings().SetStudentModeForTab(tab->id, false).Text(), busy);
    EXPECT_EQ(app_->tab_agent_settings().SetStudentModeForTab(tab->id, true).Text(), busy);
    EXPECT_FALSE(tab->settings.student_mode);
    app_->turns().CancelTab(tab->id);
    ASSERT_TRUE(WaitUntil([&] { return !ControllerHasActiveRuntimeWork(tab->ctrl.get()); }));
    EXPECT_FALSE(app_->turns().modes().SetModeForTab(tab->id, "normal"));
  }
  {
    SCOPED_TRACE("a model no longer configured: the fallback, told before the swap");
    tab->settings.model = "gone/x";
    island_->Clear();
    ASSERT_FALSE(app_->tab_agent_settings().SetStudentModeForTab(tab->id, true));
    EXPECT_EQ(tab->settings.model, "loop/m");
    auto notices = island_->Notices();
    EXPECT_NE(std::find(notices.begin(), notices.end(),
                        "model \"gone/x\" is no longer available; switched to loop/m"),
              notices.end());
    EXPECT_EQ(TabEntry(tab->id).value("model", ""), "loop/m");
  }
  {
    SCOPED_TRACE("a tab without a controller and without a build only flips");
    auto unbuilt = Unbuilt();
    ASSERT_FALSE(app_->tab_agent_settings().SetStudentModeForTab(unbuilt->id, true));
    EXPECT_TRUE(unbuilt->settings.student_mode);
    EXPECT_EQ(unbuilt->settings.skill_profile, "student");
    EXPECT_EQ(unbuilt->ctrl, nullptr);
    EXPECT_EQ(TabEntry(unbuilt->id).value("skillProfile", ""), "student");
  }
}

// The tab closed, or another controller put in, while the replacement is built: the
// replacement goes, the tab keeps what it has.
TEST_F(StudentModeTest, ASwitchThatBecameStaleGivesWay) {
  auto tab = Tab();
  auto second = Tab();
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  Start();
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "controller changed");
    BuildGate gate;
    WithOptions([&](WorkspaceTab& t, boot::Options& o) { gate.Hold(t, o, true); });
    Error err;
    std::thread sw([&] { err = app_->tab_agent_settings().SetStudentModeForTab(tab->id, true); });
    ASSERT_TRUE(gate.WaitHeld());
    auto old = tab->ctrl;
    if (close)
      app_->tab_ends().removal_steps().MarkTabRemoved(tab);
    else
      tab->ctrl = second->ctrl;  // the switch holds the build outside every App lock here
    gate.Open();
    sw.join();
    WithOptions(nullptr);
    EXPECT_EQ(err.Text(), close ? "student mode change became stale because the tab was closed"
                                : "student mode change became stale because the controller changed");
    EXPECT_FALSE(tab->settings.student_mode);
    if (close) {
      EXPECT_EQ(app_->tab_registry().TabByID(tab->id), nullptr) << "the tab stays closed";
      old->Close();
    } else {
      EXPECT_EQ(tab->ctrl, second->ctrl);
      tab->ctrl = old;
    }
  }
}

// A switch while the tab's first build is held in Build: that build was for the old
// mode, so the one that ends up installed is built in the new one.
TEST_F(StudentModeTest, ASwitchDuringTheFirstBuildEndsInTheNewMode) {
  BuildGate gate;
  // Seams of this test alone, so that the new mode's build is not queued behind the
  // held one: the old one is let go only once the new one is in place.
  TabSeams seams;
  seams.build_options = [&](WorkspaceTab& t, boot::Options& o) { gate.Hold(t, o, false); };
  MakeApp(std::move(seams));
  Start();
  auto tab = Unbuilt();
  app_->controllers().builds().StartTabControllerBuild(tab);
  ASSERT_TRUE(gate.WaitHeld());
  ASSERT_FALSE(app_->tab_agent_settings().SetStudentModeForTab(tab->id, true));
  EXPECT_EQ(TabEntry(tab->id).value("studentMode", false), true);
  ASSERT_TRUE(WaitUntil([&] { return app_->tab_registry().CtrlByTabID(tab->id) != nullptr; }));
  gate.Open();
  app_->tab_steps().WaitTabTasks();
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  EXPECT_EQ(tab->build.startup_err, "");
  EXPECT_NE(SystemPrompt(*tab).find(std::string(boot::kStudentSection).substr(2, 40)), std::string::npos)
      << "the build of the old mode, finishing last, must not be installed";
  EXPECT_TRUE(HasSkill(*tab, "tutor"));
  EXPECT_FALSE(HasSkill(*tab, "conventional"));
}

// A hunk of a change view shown before the switch belongs to the old controller: the
// switch drops the tab's change snapshot, so rejecting that hunk is refused.
TEST_F(StudentModeTest, AHunkShownBeforeTheSwitchIsStaleAfterIt) {
  auto tab = Tab();
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  Start();
  WorkspaceChangeSnapshotCache* cache = app_->workspace_changes().Snapshots();
  ASSERT_NE(cache, nullptr);
  auto snap = std::make_unique<WorkspaceChangeSnapshot>();
  snap->id = "workspace-before-switch";
  snap->tab_id = tab->id;
  snap->root_id = "root-0123456789abcdef0123456789abcdef";
  snap->root_path = work_.path();
  snap->root_handle_identity = "unix:1:2";
  snap->session_id = "session-1";
  snap->controller_boot_id = "controller-1";
  snap->root = *fileutil::File::Open(work_.path(), O_RDONLY | O_DIRECTORY);
  provenance::RejectSnapshotAuthority a =
      provenance::testing::AuthorityOf("one\ntwo\n", "one\nTWO\n", "a.txt", tab->id);
  for (const auto& h : a.hunk_result.hunks) snap->hunks[h.id] = h;
  const provenance::Hunk hunk = a.hunk_result.hunks.at(0);
  snap->files["a.txt"] = WorkspaceChangeSnapshotFile{"a.txt", a.before_bytes, a.current_bytes, a.file, a.hunk_result};
  ASSERT_TRUE(cache->ReplaceAtRequest(std::move(snap), cache->BeginRequest(tab->id)).published);
  ASSERT_TRUE(cache->RejectAuthorityToken(tab->id, hunk.snapshot_id, hunk.id));
  ASSERT_FALSE(app_->tab_agent_settings().SetStudentModeForTab(tab->id, true));
  auto after = cache->RejectAuthorityToken(tab->id, hunk.snapshot_id, hunk.id);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "selective reject snapshot is stale");
}

}  // namespace
}  // namespace kestrune::desktop
