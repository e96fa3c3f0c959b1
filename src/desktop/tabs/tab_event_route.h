// What a tab's event sink reaches of the program on each event's way (TabEventSink,
// tab.h): the tabs it finds its own among, the App's events to the page, and the
// owners that record a tab's turn or follow its end. The App is the route of the
// program; a sink detached or retired has none and delivers nothing more.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "event/event.h"

namespace kestrune::desktop {

class AppEvents;
class SessionsService;
class TabRegistry;
struct WorkspaceTab;

class TabEventRoute {
 public:
  virtual ~TabEventRoute() = default;

  // The tabs a sink finds the one it carries among, by its id, under their lock.
  virtual const TabRegistry& RouteTabs() const = 0;
  // The page's event queue, the activity word, the project tree's announcement and
  // the count of emissions under way that the App's end waits for.
  virtual AppEvents& RouteEvents() = 0;
  // Where the tab's display sidecars are written; none in a bare App.
  virtual SessionsService* RouteSessions() = 0;
  // The floating status window's share of every event, before anyone else's.
  virtual void RouteToIsland(std::string_view tab_id, std::string_view binding_id, const event::Event& e) = 0;
  // After a turn ends: the tab takes the controller's mode, and a detached runtime
  // that went idle (or whose background job changed) ends.
  virtual void RouteTurnDoneMode(std::string_view tab_id) = 0;
  virtual void RouteDetachedIdle(std::string_view tab_id) = 0;
  // The session autosave once the turn has ended, and the tab's usage record.
  virtual void RouteAutosave(const std::string& tab_id) = 0;
  virtual void RouteTelemetry(const std::shared_ptr<WorkspaceTab>& tab, const event::Event& e) = 0;
};

}  // namespace kestrune::desktop
