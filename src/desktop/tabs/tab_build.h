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
  // The provider of the tab's own model, when that one cannot be used (it asks for a
  // key that is not set): the tab moved to a usable model, or stays when none is.
  std::string unusable_provider;
};
// The tab's model when it resolves and its provider can be used; a model whose
// provider asks for a key that is not set gives way to the default model, or the
// first usable one, so that a tab never stays on a provider that can only refuse
// while another is connected; else the fallbacks of ResolveModelWithFallback.
StartupModel ResolveDesktopStartupModel(const config::Config& cfg, std::string_view tab_model);

// Whether ref names a model whose provider can be used now: it resolves, and its
// provider needs no key or has one.
bool DesktopModelUsable(const config::Config& cfg, std::string_view ref);

// The notice a tab shows when the model it asked for (model; own_model when the tab
// named one) changed at a build, or cannot be used; empty when neither.
std::string StartupModelNotice(const StartupModel& start, std::string_view model, bool own_model);

}  // namespace kestrune::desktop
