// The floating status window as the App sees it: the island's settings methods for
// the settings page, the island's notice to the main window, and the host through
// which the island reaches the tabs, the main window and its page. It holds that host;
// the island is the App's service, the tabs and the App lock the registry's.
//
//   IslandPage& island = app.island_page();
//   island.AddMethods(methods);  // "DynamicIslandSettings", "SetDynamicIslandSettings", ...
//   DynamicIslandTabContext c = island.IslandTabContext("");  // the active tab's id only
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/shell/bridge.h"

namespace kestrune::shell {
class Window;
}  // namespace kestrune::shell

namespace kestrune::desktop {

class AppEvents;
class DynamicIsland;
class DynamicIslandHost;
struct DynamicIslandTabContext;
class TabRegistry;
class WindowControls;

class IslandPage {
 public:
  // The App's window and services the page reads each time it needs them.
  struct Options {
    // The App's window; nullptr until Startup and after shutdown.
    std::function<shell::Window*()> window;
    // The floating window; null when the program has none.
    std::function<DynamicIsland*()> island;
  };
  // window_controls brings the main window forward; events takes the runtime events
  // to the page; registry's mutex is the App lock. All of them must outlive it.
  IslandPage(const TabRegistry& registry, WindowControls& window_controls, AppEvents& events,
             Options options);
  IslandPage(const IslandPage&) = delete;
  IslandPage& operator=(const IslandPage&) = delete;
  ~IslandPage();

  // Gives the island its notice and this page's host; the App unsets the host before
  // it goes.
  void Attach(DynamicIsland& island);

  // What the island needs of a tab now (blank id: only the active tab's id); takes
  // the App lock for reading, then asks the controller for its status outside it.
  DynamicIslandTabContext IslandTabContext(std::string_view tab_id) const;

  // The island's methods (island_page.cpp).
  void AddMethods(shell::Methods& m);

 private:
  // DynamicIslandSettings and SetDynamicIslandSettings, for the island's settings page.
  void AddIslandMethods(shell::Methods& m);
  // The island's notice: the main window comes forward and its page hears the code.
  void DynamicIslandNotice(std::string_view code);
  // How the island reaches the App (set on the island while the App lives).
  std::unique_ptr<DynamicIslandHost> NewIslandHost();

  const TabRegistry& registry_;
  WindowControls& window_controls_;
  AppEvents& events_;
  Options options_;
  std::unique_ptr<DynamicIslandHost> island_host_;
};

}  // namespace kestrune::desktop
