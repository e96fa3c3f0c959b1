// Opening, switching, ordering and listing the tabs: a topic or session opened in a
// tab (the open tab of the same session or topic target, else a new one bound to the
// session or to a new empty one), the active tab, the display order, the TabMeta
// records of the listing and the settings a new tab starts with. It holds no state of
// its own: the tabs are the registry's, whose mutex is the App lock, and the session
// directories, the session's meta, the rebind, the build and the snapshots stay the
// App's, reached through its public methods and the rebuild host it hands out.
//
//   TabOpening& opening = app.tab_runtimes().opening();
//   TabMeta meta = TRY(opening.OpenProjectTab(root, topic_id));
//   TRY(opening.SetActiveTab(meta.id));
//   std::vector<TabMeta> tabs = opening.ListTabs();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/shell/bridge.h"

namespace kestrune::shell {
class Window;
}  // namespace kestrune::shell

namespace kestrune::desktop {

class AppEvents;
struct NewTabSessionState;
class SessionBindings;
class SessionsService;
class TabControllerBuilds;
class TabEventRoute;
struct TabMeta;
class TabRebuildHost;
class TabRegistry;
class TabRestore;
class TabSnapshots;
class WorkspaceChanges;
struct WorkspaceTab;

class TabOpening {
 public:
  // The owners the App makes after it, each reached only when a tab is opened,
  // listed or switched, so those may still be missing while it is made.
  struct Options {
    // The window a new tab's events go to; none before the shell starts.
    std::function<shell::Window*()> window;
    // The rebind and the build of an opened tab, the snapshots and autosave of the
    // tab it leaves or makes, a new tab's record and defaults, and the page's events.
    std::function<TabControllerBuilds&()> builds;
    std::function<TabSnapshots&()> snapshots;
    std::function<TabRestore&()> restore;
    std::function<AppEvents&()> events;
  };
  // sessions gives the session directories and the projects; bindings the session's
  // meta and the topic's session; workspace_changes the active tab's git branch;
  // route is where a new tab's events go; host the tabs file's save under the
  // registry's lock; registry's mutex is the App lock. All must outlive it.
  TabOpening(TabRegistry& registry, TabRebuildHost& host, SessionsService& sessions,
             SessionBindings& bindings, WorkspaceChanges* workspace_changes, TabEventRoute& route,
             Options options);
  TabOpening(const TabOpening&) = delete;
  TabOpening& operator=(const TabOpening&) = delete;

  // Opening and switching tabs (tab_open.cpp). An open tab of the same session, or
  // else of the same topic target, is returned (rebound when another session was
  // asked for); otherwise a tab is made, bound to the given session or a new empty
  // one, and its build started. The Inactive forms leave the active tab as it is.
  Result<TabMeta> OpenProjectTab(std::string_view root, std::string_view topic_id);
  Result<TabMeta> OpenProjectTabInactive(std::string_view root, std::string_view topic_id);
  Result<TabMeta> OpenGlobalTab(std::string_view topic_id);
  Result<TabMeta> OpenGlobalTabInactive(std::string_view topic_id);
  Result<TabMeta> OpenTopicSession(std::string_view scope, std::string_view root, std::string_view topic_id,
                                   std::string_view session_path);
  Result<TabMeta> OpenTopicTabWithActivation(std::string_view scope, std::string_view root,
                                             std::string_view topic_id, std::string_view session_path,
                                             bool activate);
  // Saves the session of the tab it leaves first; a failed save changes nothing.
  Error SetActiveTab(std::string_view tab_id);
  // ids must name every tab once.
  Error ReorderTabs(const std::vector<std::string>& ids);
  // The page showed these of the tab's held notices (tab_notices.h): they go. A tab
  // that is gone, or ids it does not hold, change nothing.
  Error TabNoticesShown(std::string_view tab_id, const std::vector<std::string>& ids);
  // Lists the root as a project; remember also saves it as the current workspace.
  void RecordOpenedProject(const std::string& root, bool remember);
  // Enters a new tab into the registry with its sink and autosave hook; the caller
  // holds mu_ for writing.
  void RegisterNewTabLocked(const std::shared_ptr<WorkspaceTab>& tab, bool activate);
  // Takes back a registration whose save failed, with the active tab from before it.
  void UnregisterNewTabLocked(const WorkspaceTab& tab, const std::string& active_before);

  // Tab listing (tab_opening_meta.cpp). Every tab in display order, the active one with its
  // git branch; a tab missing from the order is listed last and the order repaired.
  std::vector<TabMeta> ListTabs();
  // The caller holds mu_; the git branch is never computed here.
  TabMeta TabMetaLocked(WorkspaceTab& tab, bool active) const;
  // With the git branch of active entries, and the held notices handed to the tab's
  // event flow where it reaches the page (they leave the record then); called
  // without mu_. Every record given to the page goes through it.
  void EnrichTabMeta(TabMeta& meta) const;
  void EnrichTabMetas(std::vector<TabMeta>& metas) const;
  // The settings of a new tab: the defaults, or those the active tab passes on (its
  // effort, token mode and MCP views); takes its locks itself.
  NewTabSessionState DefaultNewTabSessionState();
  NewTabSessionState CaptureNewTabSessionState();
  // An unregistered tab with those settings, the session's stored ones winning.
  std::shared_ptr<WorkspaceTab> NewWorkspaceTabFromSessionState(
      std::string_view id, std::string_view scope, std::string_view root, std::string_view topic_id,
      std::string_view topic_title, std::string_view session_path, const NewTabSessionState& settings);

  // The bound methods that open, list, switch and order tabs, added to m.
  void AddMethods(shell::Methods& m);

 private:
  // Defined where tabs are opened (tab_open.cpp).
  struct OpenRequest;
  struct OpenedTab;
  Result<OpenedTab> OpenTabLocked(const OpenRequest& req);
  Result<OpenedTab> OpenNewTabLocked(const OpenRequest& req);
  Result<TabMeta> OpenGlobalTabWithActivation(std::string_view topic_id, bool activate);
  std::vector<TabMeta> ListTabsLocked(const std::vector<std::string>& ids) const;

  TabRegistry& registry_;
  TabRebuildHost& host_;
  SessionsService& sessions_;
  SessionBindings& bindings_;
  WorkspaceChanges* workspace_changes_;
  TabEventRoute& route_;
  Options options_;
};

}  // namespace kestrune::desktop
