// The fixture of the runtime detach, hand-over and recovery tests over either
// composition of the tab owners (the App, or the tab owners alone as it composes
// them): a recording window, project tabs with real event sinks whose controllers are
// built over a loopback model service, and a stand-in controller for the cases that
// need no model.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/store/session_store.h"
#include "boot/test_util.h"
#include "config/roots.h"
#include "desktop/core/services.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/telemetry/flush.h"
#include "desktop/telemetry/test_flush.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop::testing {

// Passes every event to both sinks: the tab's own and the test's record.
class TeeSink final : public event::Sink {
 public:
  TeeSink(event::SinkPtr a, event::SinkPtr b) : a_(std::move(a)), b_(std::move(b)) {}
  void Emit(const event::Event& e) override {
    if (a_) a_->Emit(e);
    b_->Emit(e);
  }

 private:
  event::SinkPtr a_, b_;
};

// A controller that only names its session.
class PathSession final : public control::stub::StubSession {
 public:
  explicit PathSession(std::string path) { session_path_ = std::move(path); }
};

// Owners: the App or TabOwners; the fixture that derives makes owners_.
template <class Owners>
class RuntimeTestOver : public boot::testing::BootTest {
 protected:
  ~RuntimeTestOver() override {
    // A controller must not lose its last holder on its own turn's task.
    for (const auto& c : ctrls_) {
      c->Cancel();
      EXPECT_TRUE(WaitUntil([&] { return !c->Running(); }));
      c->Close();
    }
    owners_->tab_steps().WaitTabTasks();
  }

  // The seams the owners are made with: every tab's events also reach the test's
  // sink, and a build announces nothing.
  TabSeams RuntimeSeams() {
    TabSeams seams;
    seams.controller_sink = [this](WorkspaceTab& t) -> event::SinkPtr {
      return std::make_shared<TeeSink>(t.sink, sink_);
    };
    seams.ready = [](const std::string&) {};
    return seams;
  }

  // A registered project tab on session_path; a controller given here is the tab's
  // before other threads can see the tab.
  std::shared_ptr<WorkspaceTab> ProjectTab(const std::string& session_path = "",
                                           std::shared_ptr<control::SessionAPI> ctrl = nullptr) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->ctrl = std::move(ctrl);
    tab->id = "tab_" + std::to_string(++tabs_made_);
    tab->place.scope = "project";
    tab->place.workspace_root = work_.path();
    tab->settings.model = "loop/m";
    tab->session_path = session_path;
    tab->sink = TabEventSink::ForTab(tab.get(), owners_.get(), &window_);
    owners_->tab_steps().AddTab(tab);
    return tab;
  }
  // A tab whose real controller is built on session_path.
  std::shared_ptr<WorkspaceTab> BuiltTab(const std::string& session_path,
                                         const std::string& mode = "normal") {
    auto tab = ProjectTab(session_path);
    tab->settings.mode = mode;
    owners_->controllers().builds().BuildTabController(tab);
    EXPECT_EQ(tab->build.startup_err, "");
    if (tab->ctrl) ctrls_.push_back(tab->ctrl);
    return tab;
  }
  // A plan-mode tab whose turn waits for the plan's approval: active work.
  std::shared_ptr<WorkspaceTab> BusyTab(const std::string& session_path) {
    auto tab = BuiltTab(session_path, "plan");
    size_t before = Count(event::Kind::kApprovalRequest);
    server_.Push(boot::testing::TextReply("the plan"));
    tab->ctrl->Submit("plan it");
    EXPECT_TRUE(WaitUntil([&] { return Count(event::Kind::kApprovalRequest) > before; }));
    EXPECT_TRUE(ControllerHasActiveRuntimeWork(tab->ctrl.get()));
    return tab;
  }
  size_t Count(event::Kind kind) const { return static_cast<size_t>(sink_->count(kind)); }
  std::string SessionDir() const { return config::ProjectSessionDir(work_.path()); }
  // A stored conversation of one question and its answer.
  std::string StoredSession(const std::string& name) {
    std::filesystem::create_directories(SessionDir());
    auto s = agent::NewSession("system");
    for (auto [role, text] : {std::pair{"user", "what is the word?"}, {"assistant", "heron"}}) {
      provider::Message m;
      m.role = role;
      m.content = text;
      s->Add(std::move(m));
    }
    std::string path = SessionDir() + "/" + name;
    EXPECT_FALSE(agent::Save(*s, path));
    return path;
  }
  // The page events of that name delivered so far.
  std::vector<Json> PageEvents(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& e : window_.Events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  DesktopTabsFile SavedTabs() const {
    return DecodeTabsFile(fileutil::testing::ReadFileOrDie(home_.Join("state/desktop-tabs.json")));
  }
  // A usage record with an unsaved change whose delayed write never comes by itself.
  std::shared_ptr<telemetry::TabTelemetry> DirtyRecord() {
    auto record = telemetry::TabTelemetry::Create({timers_.Factory(), nullptr, nullptr});
    event::Event started;
    started.kind = event::Kind::kTurnStarted;
    telemetry::testing::Emit(record, view_, started);
    return record;
  }
  void Keep(std::shared_ptr<control::SessionAPI> ctrl) { ctrls_.push_back(std::move(ctrl)); }

  shell::RecordingWindow window_;
  std::unique_ptr<Owners> owners_;
  telemetry::testing::FakeTimers timers_;
  telemetry::testing::FakeTab view_;
  std::vector<std::shared_ptr<control::SessionAPI>> ctrls_;
  int tabs_made_ = 0;
};

// The runtime tests of the tab owners themselves: the owners without the App.
class TabRuntimeTest : public RuntimeTestOver<TabOwners> {
 protected:
  explicit TabRuntimeTest(std::shared_ptr<SessionsService> sessions = NewDesktopSessions()) {
    owners_ = std::make_unique<TabOwners>(
        TabOwners::Parts{.sessions = std::move(sessions), .window = &window_, .seams = RuntimeSeams()});
  }

  std::unique_ptr<TabOwners>& tabs_ = owners_;
};

}  // namespace kestrune::desktop::testing
