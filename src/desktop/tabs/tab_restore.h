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

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune::shell {
class Window;
}  // namespace kestrune::shell

namespace kestrune::desktop {

class SessionsService;
class TabEventRoute;
class TabRegistry;
class TabsFileStore;
struct WorkspaceTab;

class TabRestore {
 public:
  // The steps of owners the App makes after it, reached only while tabs are restored
  // or made, so those owners may still be missing while it is made.
  struct Options {
    // The window the tabs' events go to; none before the shell starts.
    std::function<shell::Window*()> window;
    // The start-up gate's message: a window whose appearance still needs recovery
    // gets no tabs.
    std::function<const std::string&()> appearance_startup_err;
    std::function<bool()> single_surface_layout;
    // The registration of a made tab, and its controller build.
    std::function<void(std::shared_ptr<WorkspaceTab> tab)> add_tab;
    std::function<void(const std::shared_ptr<WorkspaceTab>& tab)> start_controller_build;
  };
  // tabs reads the saved tabs and writes them back; sessions titles a new tab's
  // topic; route is where the restored tabs' events go. All must outlive it.
  TabRestore(TabRegistry& registry, TabsFileStore& tabs, SessionsService& sessions, TabEventRoute& route,
             Options options);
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

  TabRegistry& registry_;
  TabsFileStore& tabs_;
  SessionsService& sessions_;
  TabEventRoute& route_;
  Options options_;
};

}  // namespace kestrune::desktop
