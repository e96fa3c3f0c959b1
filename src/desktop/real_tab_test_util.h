// The fixture of the tests that run a tab's controller from the real build: a
// project tab on the test's workspace with the model service on loopback, its
// controller's events reaching the test's sink.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "boot/test_util.h"
#include "desktop/app/app.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_steps.h"

namespace kestrune::desktop::testing {

class RealTabTest : public boot::testing::BootTest {
 protected:
  ~RealTabTest() override {
    app_->tab_steps().WaitTabTasks();
    for (const auto& tab : app_->tab_registry().OrderedTabs())
      if (tab->ctrl) tab->ctrl->Close();
  }

  // The App over services with the program's seams (the reject resolver among them),
  // its tabs' events going to sink_ unless the services send them elsewhere, and the
  // user configuration naming the loopback model.
  void MakeApp(AppServices services = AppServices::StandIns()) {
    if (!services.tab_seams.controller_sink)
      services.tab_seams.controller_sink = [this](WorkspaceTab&) -> event::SinkPtr { return sink_; };
    app_ = std::make_unique<App>(std::move(services));
    WriteUserConfig();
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

  std::unique_ptr<App> app_;
  std::shared_ptr<WorkspaceTab> tab_;
};

}  // namespace kestrune::desktop::testing
