// The fixture of the tests that run a tab's controller from the real build, over
// either composition of the tab owners (the App, or owners composed as it composes
// them): a project tab on the test's workspace with the model service on loopback,
// its controller's events reaching the test's sink.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "boot/test_util.h"
#include "desktop/core/services.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"

namespace kestrune::desktop::testing {

// Owners: the App or owners composed as it composes them; the fixture that derives
// makes app_.
template <class Owners>
class RealTabTestOver : public boot::testing::BootTest {
 protected:
  ~RealTabTestOver() override {
    app_->tab_steps().WaitTabTasks();
    for (const auto& tab : app_->tab_registry().OrderedTabs())
      if (tab->ctrl) tab->ctrl->Close();
  }

  // seams with its tabs' events going to sink_ unless they send them elsewhere.
  TabSeams ToSink(TabSeams seams) {
    if (!seams.controller_sink)
      seams.controller_sink = [this](WorkspaceTab&) -> event::SinkPtr { return sink_; };
    return seams;
  }
  // tab_: a project tab on the workspace with the loopback model, to be set up
  // further before Build.
  void NewProjectTab(const std::string& id) {
    tab_ = std::make_shared<WorkspaceTab>();
    tab_->id = id;
    tab_->place.scope = "project";
    tab_->place.workspace_root = work_.path();
    tab_->settings.model = "loop/m";
  }
  // Registers tab_ and builds its controller.
  void Build() {
    app_->tab_steps().AddTab(tab_);
    app_->controllers().builds().BuildTabController(tab_);
  }

  // The turns the sink has seen end.
  size_t TurnsDone() const { return static_cast<size_t>(sink_->count(event::Kind::kTurnDone)); }

  std::unique_ptr<Owners> app_;
  std::shared_ptr<WorkspaceTab> tab_;
};

}  // namespace kestrune::desktop::testing
