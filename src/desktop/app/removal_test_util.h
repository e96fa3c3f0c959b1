// The fixture of the removal tests: the ends of tabs as the App composes them, without
// the App (app/tab_ends_owners_test_util.h), with a private home whose user
// configuration names a model service on loopback, project tabs opened through the
// owners' own opening methods with real controllers, and a gate in the controllers'
// event path that can hold a turn's end (so a cancelled controller is seen running for
// as long as a test needs).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "boot/test_util.h"
#include "config/roots.h"
#include "desktop/app/removals.h"
#include "desktop/app/tab_ends.h"
#include "desktop/app/tab_ends_owners_test_util.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/session_trash.h"
#include "desktop/settings/topic_titler.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop::testing {

// Holds every turn's end while closed; otherwise passes each event on.
class TurnEndGate {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass(const event::Event& e) {
    if (e.kind != event::Kind::kTurnDone) return;
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return held_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int held_ = 0;
};

class GatedSink final : public event::Sink {
 public:
  GatedSink(event::SinkPtr next, std::shared_ptr<TurnEndGate> gate,
            std::shared_ptr<boot::testing::RecordingSink> seen)
      : next_(std::move(next)), gate_(std::move(gate)), seen_(std::move(seen)) {}
  void Emit(const event::Event& e) override {
    seen_->Emit(e);
    gate_->Pass(e);
    if (next_) next_->Emit(e);
  }

 private:
  event::SinkPtr next_;
  std::shared_ptr<TurnEndGate> gate_;
  std::shared_ptr<boot::testing::RecordingSink> seen_;
};

class RemovalTest : public boot::testing::BootTest {
 protected:
  RemovalTest() {
    MakeApp();
    WriteUserConfig();
  }
  // app_: new owners over the usage overview and the floating window, in place of
  // ones that were shut down.
  void MakeApp(std::shared_ptr<UsageOverview> overview = nullptr, std::shared_ptr<DynamicIsland> island = nullptr) {
    TabSeams seams;
    seams.controller_sink = [this](WorkspaceTab& tab) -> event::SinkPtr {
      return std::make_shared<GatedSink>(tab.sink, gate_, sink_);
    };
    islands_.push_back(island);
    app_ = std::make_unique<TabEndsOwners>(
        TabEndsOwners::Parts{.sessions = NewDesktopSessions({.project_tree_changed = [this] { ++tree_; }}),
                             .seams = std::move(seams),
                             .island = island.get(),
                             .overview = std::move(overview)});
  }
  ~RemovalTest() override {
    gate_->Open();
    app_->tab_ends().removals().WaitSessionTrashes();
    app_->tab_steps().WaitTabTasks();
    app_->ShutdownForExit();
  }

  std::string SessionDir() const { return config::ProjectSessionDir(work_.path()); }
  std::string TrashDir() const { return SessionDir() + "/.trash"; }
  // A stored conversation of the topic in the workspace's session directory, one user
  // message saying text.
  std::string StoredTopicSession(const std::string& name, const std::string& topic, const std::string& text) {
    std::filesystem::create_directories(SessionDir());
    const std::string path = SessionDir() + "/" + name + ".jsonl";
    auto s = agent::NewSession("sys");
    provider::Message m;
    m.role = "user";
    m.content = text;
    s->Add(m);
    EXPECT_FALSE(agent::Save(*s, path));
    EXPECT_FALSE(agent::UpdateBranchMetaPreserveUpdated(path, [&](agent::BranchMeta& meta) {
      meta.scope = "project";
      meta.workspace_root = work_.path();
      meta.topic_id = topic;
    }));
    return path;
  }

  // A project tab on a new topic of the workspace, its controller built.
  std::shared_ptr<WorkspaceTab> OpenTab(const std::string& topic) {
    auto meta = app_->tab_runtimes().opening().OpenProjectTab(work_.path(), topic);
    EXPECT_TRUE(meta) << meta.error().Text();
    if (!meta) return nullptr;
    auto tab = app_->tab_registry().TabByID(meta->id);
    EXPECT_TRUE(WaitUntil([&] { return tab->build.ready; }));
    EXPECT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
    return tab;
  }
  // One finished exchange on the tab, so its session has content.
  void Converse(const std::shared_ptr<WorkspaceTab>& tab, const std::string& text) {
    const int before = sink_->count(event::Kind::kTurnDone);
    server_.Script({boot::testing::TextReply("answered " + text)});
    ASSERT_FALSE(app_->turns().SubmitToTab(tab->id, text));
    ASSERT_TRUE(sink_->WaitFor(event::Kind::kTurnDone, before + 1));
    ASSERT_TRUE(WaitUntil([&] { return !tab->ctrl->Running(); }));
    ASSERT_FALSE(tab->ctrl->Snapshot());
    Settle();
  }
  // The autosave and the automatic titles a turn starts have run their course.
  void Settle() {
    app_->tab_steps().WaitTabTasks();
    ASSERT_TRUE(WaitUntil([&] { return app_->topics_and_projects().titler().TopicTitleRequestsInFlight() == 0; }));
    app_->tab_steps().WaitTabTasks();
  }
  // A background shell job started by the tab's model that runs until release()
  // creates the file "go" in the workspace.
  void StartBackgroundJob(const std::shared_ptr<WorkspaceTab>& tab, std::string command = "") {
    ASSERT_FALSE(app_->turns().modes().SetModeForTab(tab->id, "yolo"));
    if (command.empty())
      command = "trap '' TERM; while [ ! -e '" + work_.Join("go") + "' ]; do sleep 0.05; done";
    server_.Script(
        {boot::testing::ToolCallReply("c1", "bash", Json{{"command", command}, {"run_in_background", true}}),
         boot::testing::TextReply("started")});
    ASSERT_FALSE(app_->turns().SubmitToTab(tab->id, "work"));
    ASSERT_TRUE(WaitUntil([&] {
      auto st = tab->ctrl->RuntimeStatus();
      return st.BackgroundJobs > 0 && !st.Running;
    }));
  }
  // A job that outlives a removal's 1 ns grace whatever the machine's speed: the
  // removal kills the job's group at once, and a job gone before the grace is checked
  // would be removed on the spot. A process of its own session keeps the job's output
  // open, so the job is not over until the output's wait runs out, long after the
  // grace; it ends when the test lets the job go.
  void StartLingeringJob(const std::shared_ptr<WorkspaceTab>& tab) {
    const std::string go = work_.Join("go");
    StartBackgroundJob(tab, "setsid sh -c \"while [ ! -e '" + go + "' ]; do sleep 0.05; done\" & trap '' TERM; " +
                                "while [ ! -e '" + go + "' ]; do sleep 0.05; done");
  }
  void ReleaseBackgroundJob() { std::ofstream(work_.Join("go")) << "go"; }

  // The base names of the sessions in the trash and in the directory.
  std::set<std::string> Trashed() const {
    std::set<std::string> out;
    auto files = ListTrashedSessionFiles(SessionDir());
    if (files)
      for (const auto& f : *files) out.insert(std::filesystem::path(f).filename().string());
    return out;
  }
  static std::string Base(const std::string& path) { return std::filesystem::path(path).filename().string(); }
  std::vector<std::string> TabIDs() {
    std::vector<std::string> ids;
    for (const auto& meta : app_->tab_runtimes().opening().ListTabs()) ids.push_back(meta.id);
    return ids;
  }
  static std::string PrivateRead(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
  }
  std::string ActiveID() {
    auto tab = app_->tab_registry().ActiveTab();
    return tab ? tab->id : "";
  }

  // A turn on the tab that waits on the model service until the test ends; its end
  // is held while the gate is closed.
  void StallTurn(const std::shared_ptr<WorkspaceTab>& tab) {
    server_.Script({});
    server_.PushStream({provider::testing::Data("{\"choices\":[]}")}, provider::testing::Reply::End::kStall);
    ASSERT_FALSE(app_->turns().SubmitToTab(tab->id, "think forever"));
    ASSERT_TRUE(WaitUntil([&] { return tab->ctrl->Running(); }));
  }

  std::shared_ptr<TurnEndGate> gate_ = std::make_shared<TurnEndGate>();
  std::atomic<int> tree_{0};
  // Before app_: the owners' tasks emit into the window they were started with, and
  // their tabs' events into the floating windows they were made with.
  shell::RecordingWindow window_;
  std::vector<std::shared_ptr<DynamicIsland>> islands_;
  std::unique_ptr<TabEndsOwners> app_;
};

}  // namespace kestrune::desktop::testing
