// The tab settings tests' fixture over either composition of the tab owners (the
// App, or the tab owners alone as it composes them): project tabs built over a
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
#include "desktop/core/services.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_owners_test_util.h"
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

// Owners: the App or TabOwners; the fixture that derives makes owners_, with the
// seams of Seams().
template <class Owners>
class TabSettingsTestOver : public boot::testing::BootTest {
 protected:
  // The controllers' turn tasks may still be ending: they must find no owners behind
  // their sinks, and must not drop the last reference to their own tab.
  ~TabSettingsTestOver() override {
    owners_->tab_steps().WaitTabTasks();
    for (const auto& tab : owners_->tab_registry().OrderedTabs()) {
      if (tab->sink) tab->sink->Detach();
      if (tab->ctrl) tab->ctrl->Close();
      kept_.push_back(tab);
    }
  }

  // The seams the owners are made with: a build's options pass through WithOptions.
  TabSeams Seams() {
    TabSeams seams;
    seams.build_options = [this](WorkspaceTab& t, boot::Options& o) {
      std::lock_guard lock(mu_);
      if (edit_options_) edit_options_(t, o);
    };
    return seams;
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
    tab->sink = TabEventSink::ForTab(tab.get(), owners_.get(), nullptr);
    owners_->tab_steps().AddTab(tab);
    owners_->controllers().builds().BuildTabController(tab);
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
  std::vector<std::shared_ptr<WorkspaceTab>> kept_;  // outlives owners_
  // Outlives owners_ too: their tab tasks emit into the window they were started with
  // (a tab's autosave announces the tree) until they are destroyed.
  shell::RecordingWindow window_;
  std::unique_ptr<Owners> owners_;
  std::mutex mu_;
  std::function<void(WorkspaceTab&, boot::Options&)> edit_options_;
  int made_ = 0;
};

// The tab settings tests of the tab owners themselves: the owners without the App.
class TabAgentSettingsTest : public TabSettingsTestOver<TabOwners> {
 protected:
  TabAgentSettingsTest() { MakeTabs(Seams()); }
  // tabs_: new tab owners with the seams, in place of ones that have built no tab yet.
  void MakeTabs(TabSeams seams) {
    TabOwners::Parts parts;
    parts.sessions = NewDesktopSessions();
    parts.island = island_.get();
    parts.seams = std::move(seams);
    owners_ = std::make_unique<TabOwners>(std::move(parts));
    owners_->tab_host().SetRuntimeContext(Context::Background());
    owners_->sessions().AddProject(work_.path());
  }

  std::unique_ptr<TabOwners>& tabs_ = owners_;
};

}  // namespace kestrune::desktop::testing
