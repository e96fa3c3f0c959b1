// The fixture of the history tests over real tabs, over either composition of the
// session pages (the App, or the owners composed as it composes them): the project
// tab of RealTabTestOver, whose controller's events go through the program's tab sink
// (so the display side files are the program's own) before the test's sink sees them.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/format.h"
#include "desktop/app/session_pages_owners_test_util.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/tabs/real_tab_owners_test_util.h"
#include "desktop/tabs/rewind_pages.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop::testing {

// The window the tabs' events go to, and the count the project tree's announcements
// raise. A tab's sink hands its events to this window from a delivery thread of its
// own, which may still be delivering while the test ends, and the title summary may
// still count: both must outlive the owners, their tabs and their sinks. As a base
// named before RealTabTestOver they are made before it and go after it (a member of
// the fixture itself would go first, and a delivery into the window being destroyed
// aborts with "pure virtual method called").
struct HistoryRealTestWindow {
  shell::RecordingWindow window_;
  std::atomic<int> tree_changes_{0};
};

template <class Owners>
class HistoryRealTestOver : protected HistoryRealTestWindow, public RealTabTestOver<Owners> {
 protected:
  // The seams of the owners: a tab's controller's events go through the tab's own
  // sink, then to the test's.
  TabSeams HistorySeams() {
    TabSeams seams;
    seams.controller_sink = [this](WorkspaceTab& t) -> event::SinkPtr {
      event::SinkPtr tab_sink = t.sink, seen = this->sink_;
      return std::make_shared<event::FuncSink>([tab_sink, seen](const event::Event& e) {
        if (tab_sink) tab_sink->Emit(e);
        seen->Emit(e);
      });
    };
    return this->ToSink(std::move(seams));
  }

  // A registered project tab with the program's sink and its built controller.
  std::shared_ptr<WorkspaceTab> OpenTab(const std::string& id, const std::string& session_path = "") {
    this->NewProjectTab(id);
    this->tab_->session_path = session_path;
    this->tab_->sink = TabEventSink::ForTab(this->tab_.get(), this->app_.get(), &window_);
    this->Build();
    return this->tab_;
  }

  // Submits and waits until the turn has ended and the controller is idle.
  ::testing::AssertionResult Turn(const std::string& tab_id, const std::string& prompt) {
    const size_t before = this->TurnsDone();
    if (Error err = this->app_->turns().SubmitToTab(tab_id, prompt))
      return ::testing::AssertionFailure() << err.Text();
    auto ctrl = this->app_->tab_registry().CtrlByTabID(tab_id);
    if (!WaitUntil([&] { return this->TurnsDone() > before && ctrl && !ctrl->Running(); }))
      return ::testing::AssertionFailure() << "turn " << prompt << " did not end";
    return ::testing::AssertionSuccess();
  }
};

// The session pages with the rewind pages beside them, as the App makes them.
class HistoryOwners : public SessionPagesOwners {
 public:
  explicit HistoryOwners(Parts parts) : SessionPagesOwners(std::move(parts)) {}

  // Named as the App names them, so a test reads the same over either.
  RewindPages& rewind_pages() { return rewind_pages_; }

 private:
  RewindPages rewind_pages_{tab_registry()};
};

// Over the session pages composed as the App composes them, without the App.
class HistoryOwnersTest : public HistoryRealTestOver<HistoryOwners> {
 protected:
  HistoryOwnersTest() {
    app_ = std::make_unique<HistoryOwners>(SessionPagesOwners::Parts{
        .sessions = NewDesktopSessions({.project_tree_changed = [this] { ++tree_changes_; }}),
        .seams = HistorySeams()});
    WriteUserConfig();
  }
};

}  // namespace kestrune::desktop::testing
