// What the floating status window's runtime needs of the application around it: what
// a tab is at the moment of an event or an action (its binding, names, controller and
// the controller's run status), the main window brought forward, and events for the
// main window's page. The App implements it; tests give their own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "control/session_api.h"

namespace kestrune::desktop {

struct DynamicIslandTabContext {
  std::string tab_id;
  std::string active_tab_id;
  std::string binding_id;    // the tab's current event binding
  std::string project_name;  // last element of the cleaned workspace root
  std::string task_title;    // the topic title, trimmed
  bool active = false;
  control::RuntimeStatus status;  // read after the App's lock was let go
  std::shared_ptr<control::SessionAPI> ctrl;
};

class DynamicIslandHost {
 public:
  virtual ~DynamicIslandHost() = default;
  // For an id no tab has, only tab_id, active_tab_id and active are filled; the empty
  // id serves to learn the active tab.
  virtual DynamicIslandTabContext IslandTabContext(std::string_view tab_id) = 0;
  virtual void ShowMainWindow() = 0;
  // Sends an event to the main window's page; false while there is no window.
  virtual bool EmitToMainWindow(std::string_view name, Json payload) = 0;
};

}  // namespace kestrune::desktop
