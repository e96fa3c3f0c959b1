// The building of a tab's session controller: a task per tab loads the
// configuration of the tab's workspace, settles the model and the session file,
// calls boot::Build with the tab's settings, its shared MCP host and its
// workspace-mutation lease, binds the new controller to the session (resuming it
// when the file has messages) under the tab's writer lease, and announces
// "agent:ready". Failures of the configuration, of Build and of the lease are shown
// on the tab (Ready with StartupErr) and still announced; a tab that goes away
// during its build gets no announcement, and the build gives back everything it took.
//
//   TabControllerBuilds& builds = app.controllers().builds();
//   builds.StartTabControllerBuild(tab);   // in the background once the App has its context
//   builds.BuildTabController(tab);        // in the caller, for a caller that must wait
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"

namespace kestrune::desktop {

// resolveDesktopStartupModel: the model a tab starts with.
struct StartupModel {
  std::string ref;
  bool fell_back = false;
  bool found = false;
};
StartupModel ResolveDesktopStartupModel(const config::Config& cfg, std::string_view tab_model);

}  // namespace kestrune::desktop
