// The fixture of the history tests over real tabs: the RealTabTest's project tab, whose
// controller's events go through the program's tab sink (so the display side files
// are the program's own) before the test's sink sees them.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/format.h"
#include "desktop/real_tab_test_util.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_turns.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop::testing {

// The window the tabs' events go to, and the count the App's stand-ins raise. A tab's
// sink hands its events to this window from a delivery thread of its own, which may
// still be delivering while the test ends, and the App's title summary may still
// count: both must outlive the App, its tabs and their sinks. As a base named before
// RealTabTest they are made before it and go after it (a member of the fixture itself
// would go first, and a delivery into the window being destroyed aborts with "pure
// virtual method called").
struct HistoryRealTestWindow {
  shell::RecordingWindow window_;
  std::atomic<int> tree_changes_{0};
};

class HistoryRealTest : protected HistoryRealTestWindow, public RealTabTest {
 protected:
  HistoryRealTest() {
    AppServices services = AppServices::StandIns([this] { ++tree_changes_; });
    services.tab_seams.controller_sink = [this](WorkspaceTab& t) -> event::SinkPtr {
      event::SinkPtr tab_sink = t.sink, seen = sink_;
      return std::make_shared<event::FuncSink>([tab_sink, seen](const event::Event& e) {
        if (tab_sink) tab_sink->Emit(e);
        seen->Emit(e);
      });
    };
    MakeApp(std::move(services));
  }

  // A registered project tab with the program's sink and its built controller.
  std::shared_ptr<WorkspaceTab> OpenTab(const std::string& id, const std::string& session_path = "") {
    NewProjectTab(id);
    tab_->session_path = session_path;
    tab_->sink = TabEventSink::ForTab(tab_.get(), app_.get(), &window_);
    Build();
    return tab_;
  }

  // Submits and waits until the turn has ended and the controller is idle.
  ::testing::AssertionResult Turn(const std::string& tab_id, const std::string& prompt) {
    const size_t before = TurnsDone();
    if (Error err = app_->turns().SubmitToTab(tab_id, prompt))
      return ::testing::AssertionFailure() << err.Text();
    auto ctrl = app_->tab_registry().CtrlByTabID(tab_id);
    if (!WaitUntil([&] { return TurnsDone() > before && ctrl && !ctrl->Running(); }))
      return ::testing::AssertionFailure() << "turn " << prompt << " did not end";
    return ::testing::AssertionSuccess();
  }
};

}  // namespace kestrune::desktop::testing
