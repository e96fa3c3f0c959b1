// The tab settings tests' fixture: a real App whose project tabs are built over a
// loopback model service, and a floating status window stand-in that records every
// event of every tab (notices included).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/store/session_store.h"
#include "boot/options.h"
#include "boot/test_util.h"
#include "config/roots.h"
#include "desktop/app/app.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop::testing {

// Every event of every tab as the floating status window receives it.
class RecordingIsland : public DynamicIsland {
 public:
  void Start(shell::Window&) override {}
  void Stop() override {}
  void HandleEvent(std::string_view, std::string_view, const event::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<std::string> Notices() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.kind == event::Kind::kNotice) out.push_back(e.text);
    return out;
  }
  bool Saw(event::Kind kind) {
    std::lock_guard lock(mu_);
    for (const auto& e : events_)
      if (e.kind == kind) return true;
    return false;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // The outcome of every turn that ended, in order.
  std::vector<std::string> RunOutcomes() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.kind == event::Kind::kTurnDone) out.push_back(e.run_outcome);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<event::Event> events_;
};

class TabSettingsTest : public boot::testing::BootTest {
 protected:
  TabSettingsTest() {
    TabSeams seams;
    seams.build_options = [this](WorkspaceTab& t, boot::Options& o) {
      std::lock_guard lock(mu_);
      if (edit_options_) edit_options_(t, o);
    };
    MakeApp(std::move(seams));
  }
  // app_: a new App with the seams, in place of one that has built no tab yet.
  void MakeApp(TabSeams seams) {
    AppServices services = AppServices::StandIns();
    services.island = island_;
    services.tab_seams = std::move(seams);
    app_ = std::make_unique<App>(std::move(services));
    static_cast<AppTabHost&>(app_->tab_host()).SetRuntimeContext(Context::Background());
    app_->services().sessions->AddProject(work_.path());
  }
  // The controllers' turn tasks may still be ending: they must find no App behind
  // their sinks, and must not drop the last reference to their own tab.
  ~TabSettingsTest() override {
    app_->tab_steps().WaitTabTasks();
    for (const auto& tab : app_->tab_registry().OrderedTabs()) {
      if (tab->sink) tab->sink->Detach();
      if (tab->ctrl) tab->ctrl->Close();
      kept_.push_back(tab);
    }
  }

  // A project tab on the stored conversation, built and ready.
  std::shared_ptr<WorkspaceTab> Tab(const std::string& model = "loop/m",
                                    const std::string& approval = "ask") {
    std::filesystem::create_directories(SessionDir());
    auto s = agent::NewSession("the old system prompt");
    provider::Message m;
    m.role = "user";
    m.content = "remember the word heron";
    s->Add(m);
    const std::string path = SessionDir() + "/s" + std::to_string(++made_) + ".jsonl";
    EXPECT_FALSE(agent::Save(*s, path));
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = "tab_" + std::to_string(made_);
    tab->place.scope = "project";
    tab->place.workspace_root = work_.path();
    tab->settings.model = model;
    tab->session_path = path;
    tab->settings.tool_approval_mode = approval;
    tab->settings.mode = approval == "yolo" ? "yolo" : "normal";
    tab->sink = TabEventSink::ForTab(tab.get(), app_.get(), nullptr);
    app_->tab_steps().AddTab(tab);
    app_->controllers().builds().BuildTabController(tab);
    EXPECT_EQ(tab->build.startup_err, "");
    EXPECT_NE(tab->ctrl, nullptr);
    return tab;
  }
  std::string SessionDir() const { return config::ProjectSessionDir(work_.path()); }
  void WithOptions(std::function<void(WorkspaceTab&, boot::Options&)> fn) {
    std::lock_guard lock(mu_);
    edit_options_ = std::move(fn);
  }
  // A second provider "other" on the same service, with effort levels of its own.
  std::string Other(const std::string& efforts = "") {
    return ProviderTable("other", "m") +
           (efforts.empty() ? "" : "reasoning_protocol = \"openai\"\nsupported_efforts = " + efforts + "\n");
  }
  std::string Efforts() {
    return "reasoning_protocol = \"openai\"\nsupported_efforts = [\"low\", \"high\"]\n";
  }
  std::vector<std::string> History(const WorkspaceTab& tab) {
    std::vector<std::string> out;
    for (const auto& m : tab.ctrl->History())
      if (m.role != "system") out.push_back(m.content);
    return out;
  }

  std::shared_ptr<RecordingIsland> island_ = std::make_shared<RecordingIsland>();
  std::vector<std::shared_ptr<WorkspaceTab>> kept_;  // outlives app_
  // Outlives app_ too: the App's tab tasks emit into the window it was started with
  // (a tab's autosave announces the tree) until the App is destroyed.
  shell::RecordingWindow window_;
  std::unique_ptr<App> app_;
  std::mutex mu_;
  std::function<void(WorkspaceTab&, boot::Options&)> edit_options_;
  int made_ = 0;
};

}  // namespace kestrune::desktop::testing
