// A tab's working mode from the page: plan mode and full-auto approval, the plan
// flag alone, and the collaboration mode (goal, plan, normal). The tab stores the
// words, so they survive a restart and reach a controller built later; a change the
// tabs file could not take is undone on the tab and on its controller, and its error
// answered. It holds no state of its own: the tabs and the App lock are the
// registry's.
//
//   TabModes& modes = app.turns().modes();
//   TRY(modes.SetModeForTab(tab_id, "plan"));
//   std::string now = modes.CurrentModeForTab(tab_id);  // the controller's, once it has one
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::control {
class SessionAPI;
}  // namespace kestrune::control

namespace kestrune::desktop {

class AppEvents;
class TabRegistry;
class TabsFileStore;

class TabModes {
 public:
  // registry's mutex is the App lock; tabs_file saves a tab's words and events tells
  // the page of a change.
  TabModes(TabRegistry& registry, TabsFileStore& tabs_file, AppEvents& events);
  TabModes(const TabModes&) = delete;
  TabModes& operator=(const TabModes&) = delete;

  // A blank tab id means the active tab; any other is looked up exactly as given.
  // The setters do nothing for an unknown tab. Each answers the error of the tabs
  // file's save; a change that could not be saved is undone, on the tab and on its
  // controller.
  Error SetMode(std::string_view mode) { return SetModeForTab("", mode); }
  Error SetModeForTab(std::string_view tab_id, std::string_view mode);
  Error SetPlanMode(bool on);
  Error SetCollaborationMode(std::string_view mode) { return SetCollaborationModeForTab("", mode); }
  Error SetCollaborationModeForTab(std::string_view tab_id, std::string_view mode);
  std::string CurrentModeForTab(std::string_view tab_id) const;
  // Takes the mode the tab's controller came to by itself (an approved plan leaves
  // plan mode) into the tab, saves it and tells the page; nothing when they agree.
  void FollowControllerMode(std::string_view tab_id);
  // A tab's stored words pushed into a controller: the mode first, since setting it
  // resets the controller's approval to "yolo" or "ask", then the approval word.
  static void ApplyTabModeToController(control::SessionAPI* ctrl, std::string_view mode);
  static void ApplyTabToolApprovalModeToController(control::SessionAPI* ctrl, std::string_view approval);

 private:
  TabRegistry& registry_;
  TabsFileStore& tabs_file_;
  AppEvents& events_;
};

}  // namespace kestrune::desktop
