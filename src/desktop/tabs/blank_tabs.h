// Blank conversations: asking for a new one reuses an idle tab or a listed topic that
// never began one before a new topic is made, so empty conversations do not pile up;
// and a tab without a topic whose session never held a conversation can leave no
// files behind when it goes. It holds no state of its own: the tabs and the App lock
// are the registry's, and the new tab's settings, its build and the tabs file are
// the owners and the rebuild host handed to it.
//
//   BlankTabs& blank = app.tab_ends().blank_tabs();
//   TabMeta meta = TRY(blank.EnsureBlankTab("project", root));
//   std::optional<std::string> path = blank.TransientBlankSessionArtifactPath(tab);
//   if (path) blank.DiscardTransientBlankSessionArtifacts(*path);  // once the tab is gone
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

class AppEvents;
struct NewTabSessionState;
class SessionBindings;
class SessionsService;
class TabControllerBuilds;
class TabOpening;
class TabRebuildHost;
class TabRegistry;
struct TabMeta;
struct WorkspaceTab;

class BlankTabs {
 public:
  // registry's mutex is the App lock; host gives the tabs file's save under it and the
  // undo of a registration; sessions the topics and session directories; bindings a
  // tab's session directories and meta; opening the new tab's settings and
  // registration; builds its controller build; events tells the page. All of them
  // must outlive it.
  BlankTabs(TabRegistry& registry, TabRebuildHost& host, SessionsService& sessions, SessionBindings& bindings,
            TabOpening& opening, TabControllerBuilds& builds, AppEvents& events);
  BlankTabs(const BlankTabs&) = delete;
  BlankTabs& operator=(const BlankTabs&) = delete;

  // Blank tabs (blank_tabs.cpp). A new conversation for a scope ("project", anything
  // else is global) and root reuses an idle blank tab of that target, else opens a
  // listed blank topic that has no tab, and only then makes a new topic.
  Result<TabMeta> EnsureBlankTab(std::string_view scope, std::string_view workspace_root);
  // No saved path, or a pinned session file that is empty or holds system messages only.
  bool BlankTabSessionPathHasNoContent(const WorkspaceTab& tab) const;
  // A reused tab whose topic was titled automatically gets the blank title again.
  Error ResetReusableBlankTabTitle(WorkspaceTab* tab, std::string_view scope, std::string_view root);
  // The pinned path of the session of a writable tab without a topic that never held
  // a conversation and has nothing running: its files may go with the tab. Takes the
  // App lock for reading.
  std::optional<std::string> TransientBlankSessionArtifactPath(const std::shared_ptr<WorkspaceTab>& tab);
  // Removes such a session's files; a failure is only logged.
  void DiscardTransientBlankSessionArtifacts(std::string_view session_path);

  // The bound method above, added to m (blank_tabs_methods.cpp).
  void AddMethods(shell::Methods& m);

 private:
  // With the App lock held for writing.
  bool BlankTabMatchesTargetLocked(const WorkspaceTab& tab, std::string_view scope,
                                   std::string_view root) const;
  std::string IndexedBlankTopicIDLocked(std::string_view scope, std::string_view root) const;
  Result<TabMeta> NewBlankTabLocked(std::string_view scope, std::string_view root,
                                    const NewTabSessionState& settings, std::shared_ptr<WorkspaceTab>& made);

  TabRegistry& registry_;
  TabRebuildHost& host_;
  SessionsService& sessions_;
  SessionBindings& bindings_;
  TabOpening& opening_;
  TabControllerBuilds& builds_;
  AppEvents& events_;
};

}  // namespace kestrune::desktop
