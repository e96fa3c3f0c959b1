// The file and configuration steps of the controller build (tab_build.cpp), used by
// its run (tab_controller_builds_run.cpp).
#pragma once

#include <optional>
#include <string>

#include "agent/transcript/session.h"
#include "config/config.h"
#include "control/session_api.h"
#include "desktop/core/services.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_build.h"

namespace kestrune::desktop {

// The fields of the tab that a build reads, copied under the App lock once the tab
// is reconciled with its session, so that the slow steps need no lock.
struct TabBuildFields {
  std::string workspace_root;
  std::string session_path;
  std::string topic_id;
  std::string model;
  std::optional<std::string> effort;
  std::string token_mode;
  std::string mode;
  std::string tool_approval_mode;
  std::string goal;
  bool student_mode = false;
  std::string scope;
};
TabBuildFields TabBuildFieldsOf(const WorkspaceTab& tab);

// What a build of the tab's runtime starts with; TabControllerBuilds::TabBootOptions
// makes the build's options of it.
struct TabBootChoice {
  std::string model;
  std::optional<std::string> effort;
  std::string token_mode;
  std::string workspace_root;
  std::string session_dir;
  bool student_mode = false;
};


// The tab's model before fallbacks: the one its pinned session in session_dir
// records when cfg resolves it, else the tab's own, else the configured default;
// cfg is given the legacy providers the choice needs.
std::string TabBuildChosenModel(config::Config& cfg, const TabBuildFields& tab,
                                const std::string& session_dir);

// The session file a new controller binds to.
struct TabSessionChoice {
  std::string path;
  agent::SessionPtr resume;  // the loaded session when the file holds messages
  bool existed = false;      // the file was there
};
// loadPinnedTabSessionWithPreload: the pinned session of dir, from loaded when that
// is the same file; nullopt when there is none, its clean-up is pending or it cannot
// be loaded (a missing file is a new session at that path). Why a file that is there
// could not be loaded goes to unreadable when it is given.
std::optional<TabSessionChoice> TabBuildPinnedSession(const std::string& dir, const std::string& saved,
                                                      const LoadedTabSession* loaded, Error* unreadable = nullptr);

// Readies a new controller of the tab (tab_build_prepare.cpp): the prepare seam
// first, then interactive approval, the mode, the approval mode and the goal.
void PrepareTabController(const TabSeams& seams, WorkspaceTab& tab, control::Controller& ctrl,
                          const TabBuildFields& f);

}  // namespace kestrune::desktop
