// The fixture of the tests that run a tab's controller from the real build: a
// project tab on the test's workspace with the model service on loopback, its
// controller's events reaching the test's sink.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "boot/test_util.h"
#include "desktop/app/app.h"
#include "desktop/tabs/real_tab_owners_test_util.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_steps.h"

namespace kestrune::desktop::testing {

class RealTabTest : public RealTabTestOver<App> {
 protected:
  // The App over services with the program's seams (the reject resolver among them),
  // its tabs' events going to sink_ unless the services send them elsewhere, and the
  // user configuration naming the loopback model.
  void MakeApp(AppServices services = AppServices::StandIns()) {
    services.tab_seams = ToSink(std::move(services.tab_seams));
    app_ = std::make_unique<App>(std::move(services));
    WriteUserConfig();
  }
};

}  // namespace kestrune::desktop::testing
