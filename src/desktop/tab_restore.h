// New tab records with the defaults of a new session, and the restore of the saved
// tabs at start: each entry of the tabs file becomes a registered tab with its saved
// id when that is free, the saved active tab is active again, the file is rewritten
// in the restored order and every restored tab starts its controller build; without
// saved tabs one global tab opens. It holds no state; the App lock is the tab
// registry's mutex.
//
//   TabRestore& restore = app.tab_persistence().restore();
//   auto tab = restore.CreateTabEntry("project", root, topic_id);  // not registered
//   restore.RestoreOrBuildTabs();                                  // at start
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune::desktop {

class App;
class TabRegistry;
class TabsFileStore;
struct WorkspaceTab;

class TabRestore {
 public:
  // app gives the registration of a tab, its sink and controller build, the sessions
  // service that titles its topic, the layout and the start-up gate's message; tabs
  // reads the saved tabs and writes them back. All must outlive it.
  TabRestore(App& app, TabRegistry& registry, TabsFileStore& tabs);
  TabRestore(const TabRestore&) = delete;
  TabRestore& operator=(const TabRestore&) = delete;

  // New tab records (tab_restore.cpp), not registered: the defaults of a new
  // session, a new id ("tab_" and 32 hex digits) unless one is given.
  std::shared_ptr<WorkspaceTab> CreateTabEntry(std::string_view scope, std::string_view root,
                                               std::string_view topic_id);
  std::shared_ptr<WorkspaceTab> CreateTabEntryWithID(std::string_view scope, std::string_view root,
                                                     std::string_view topic_id, std::string_view tab_id);
  // The user configuration's default model (trimmed) and normalised default approval
  // mode ("ask" without a configuration).
  std::pair<std::string, std::string> DesktopNewSessionDefaults();
  // Restores the saved tabs at start, or opens one global tab.
  void RestoreOrBuildTabs();
  // The saved id when it is free, else a new one; the caller holds the registry
  // (tab_binding_app.cpp).
  std::string RestoredTabIDLocked(std::string_view saved) const;

 private:
  void OpenGlobalStartTab();

  App& app_;
  TabRegistry& registry_;
  TabsFileStore& tabs_;
};

}  // namespace kestrune::desktop
