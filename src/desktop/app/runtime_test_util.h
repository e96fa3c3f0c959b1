// The fixture of the runtime tests inside the App: the runtime fixture
// (tabs/tab_runtime_test_util.h) over an App with a recording window, started as
// the shell starts it.
#pragma once

#include <memory>

#include "desktop/app/app.h"
#include "desktop/tabs/tab_runtime_test_util.h"

namespace kestrune::desktop::testing {

class RuntimeTest : public RuntimeTestOver<App> {
 protected:
  explicit RuntimeTest(AppServices services = AppServices::StandIns()) {
    services.tab_seams = RuntimeSeams();
    owners_ = std::make_unique<App>(std::move(services));
    owners_->Startup(window_);
  }

  std::unique_ptr<App>& app_ = owners_;
};

}  // namespace kestrune::desktop::testing
