// The session directories the desktop knows and the binding of a tab to its
// session: which directory holds a session (or its trash) and who owns it, the
// workspace and topic a session binds a tab to, moving the tab onto that binding,
// writing the tab back into the session's branch meta, and whether a session is
// open or being torn down in a runtime. It holds no state of its own: the tabs are
// the registry's, whose mutex is the App lock, and the tabs file is saved through the
// rebuild host the App hands out.
//
//   SessionBindings& bindings = app.tab_runtimes().bindings();
//   SessionBindings::KnownSessionPath known = TRY(bindings.SessionDirForPath(path));
//   bindings.PersistTabSessionPath(tab.get(), known.path);   // bound, meta and tabs file
//   if (bindings.SessionOpen(known.dir, known.path)) ...
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/shell/bridge.h"

namespace kestrune::agent {
struct BranchMeta;
}  // namespace kestrune::agent
namespace kestrune::control {
class SessionAPI;
}  // namespace kestrune::control

namespace kestrune::desktop {

class MemoryPanel;
class PromptHistory;
struct SessionBinding;
class SessionsService;
class TabRebuildHost;
class TabRegistry;
struct WorkspaceTab;

class SessionBindings {
 public:
  // The owners made after the bindings whose page methods they bind.
  struct Options {
    // The composer's prompt history (SessionPages::prompts).
    std::function<PromptHistory&()> prompt_history;
    // The memory panel, which accepts a skill suggestion (SessionPages::memory).
    std::function<MemoryPanel&()> memory;
  };
  // host gives the tabs file's save under the registry's lock and the report of one
  // that failed; sessions the session directories, projects and topic titles;
  // registry's mutex is the App lock. All three must outlive it.
  SessionBindings(TabRegistry& registry, TabRebuildHost& host, SessionsService& sessions, Options options);
  SessionBindings(const SessionBindings&) = delete;
  SessionBindings& operator=(const SessionBindings&) = delete;

  // Every session directory the desktop knows, each once, the global one first
  // (tab_binding_app.cpp).
  std::vector<std::string> KnownSessionDirs() const;
  // The newest session of the topic for a scope and root across the known session
  // directories (with content only, when asked), and the directory it lies in; both
  // empty when there is none. Equal times go to the smaller path (session_bindings_topic_sessions.cpp).
  struct TopicSessionFound {
    std::string path, dir;
  };
  TopicSessionFound FindTopicSessionForTargetByContent(std::string_view scope, std::string_view root,
                                                       std::string_view topic_id, bool content_only) const;
  struct SessionOwner {
    std::string scope;  // "global" or "project"
    std::string root;   // the project's root
  };
  // Who a session directory belongs to; nullopt for a directory of no known scope.
  std::optional<SessionOwner> SessionOwnerForDir(std::string_view dir) const;
  // Writes the tab's scope, topic and settings into the session's branch meta;
  // defaults are left out, and other keys keep their values (session_bindings_apply.cpp).
  Error SaveTabSessionMeta(WorkspaceTab* tab, std::string_view session_path);
  // The same with the App lock held by the caller, or for a tab not yet registered.
  Error SaveTabSessionMetaLocked(WorkspaceTab* tab, std::string_view session_path);
  struct TabMetaFields;
  static TabMetaFields TabMetaFieldsOf(const WorkspaceTab& tab);
  Error WriteTabSessionMeta(const TabMetaFields& fields, const std::string& path);
  // The meta of the session the tab shows now, unless it is read-only; under the App lock.
  Error SaveTabSessionMetaForCurrentSession(WorkspaceTab* tab);
  std::string TabSessionMetaPathForCurrentSession(WorkspaceTab* tab) const;
  // The global workspace's session directory, as a list of at most one.
  std::vector<std::string> GlobalWorkspaceSessionDirs() const;
  // The session directory of the tab's workspace; the controller's for a tab without
  // a root. The runtime's prefers the controller's while the tab's session lies in it.
  std::string TabSessionDir(const WorkspaceTab* tab) const;
  // The same from the tab's root and controller as the caller read them.
  std::string TabSessionDirFor(std::string_view root, const control::SessionAPI* ctrl) const;
  std::string TabRuntimeSessionDir(const WorkspaceTab* tab) const;
  std::optional<SessionBinding> SessionBindingInDir(std::string_view dir,
                                                    std::string_view session_path) const;
  std::vector<std::string> SessionBindingCandidateDirs(const agent::BranchMeta& meta) const;
  // The first known directory that claims the session, else its meta.
  std::optional<SessionBinding> ResolveSessionBinding(std::string_view session_path) const;
  // Moves the tab onto the binding's workspace, topic and path, with a warning
  // notice when the workspace changed. True when a registered tab changed; the tabs
  // file is saved then (a failed write is dropped: the old file stays whole).
  bool ApplySessionBindingToTab(WorkspaceTab* tab, const SessionBinding& binding);
  // The bound path when the session's binding was applied to the tab.
  std::optional<std::string> ReconcileTabWithSessionPath(WorkspaceTab* tab, std::string_view session_path);
  std::optional<std::string> ReconcileTabWithPinnedSessionMeta(WorkspaceTab* tab);
  // The canonical path becomes the tab's; the tabs file is saved when the tab is
  // registered. Persist first moves the tab onto the session's binding and writes
  // the tab into the session's branch meta (a failure of that write is ignored).
  void RememberTabSessionPath(WorkspaceTab* tab, std::string_view session_path);
  void PersistTabSessionPath(WorkspaceTab* tab, std::string_view session_path);
  // The session the tab is bound to after reconciling it with its pinned metadata
  // (tab_snapshot.cpp).
  std::string ReconciledSessionPathForTab(WorkspaceTab* tab);

  // The known session directory that holds the session, and its validated path
  // (tab_open.cpp).
  struct KnownSessionPath {
    std::string dir, path;
  };
  Result<KnownSessionPath> SessionDirForPath(std::string_view session_path) const;
  // The known session directory whose trash holds the path, and its validated path;
  // else "trashed session path outside known session dirs: %s" (session_bindings_session_dirs.cpp).
  Result<KnownSessionPath> TrashedSessionDir(std::string_view trashed_path) const;
  // The directory of the active tab's session (after reconciling the tab with its
  // pinned session), else its runtime's or workspace's; that of the working
  // directory without an active tab.
  std::string ActiveSessionDir();
  // The validated paths of the current sessions of every tab and detached runtime
  // that lie in dir.
  std::set<std::string> OpenSessionPaths(std::string_view dir) const;
  // The active tab's current session validated inside dir; "" when there is none.
  std::string ActiveSessionPath(std::string_view dir) const;
  // The gates of a session's removal and restore (session_bindings_gates.cpp), each under the
  // App lock for reading. Destroying: a controller of a runtime working in dir is
  // tearing the session's background jobs down. Open: a runtime has the session as
  // its current one. path is absolute, as ValidateSessionPath gives it.
  bool SessionDestroying(std::string_view dir, std::string_view path) const;
  bool SessionOpen(std::string_view dir, std::string_view path) const;

  // The page's methods of the prompt history and the acceptance of a skill
  // suggestion, added to m (app/session_bindings_methods.cpp).
  void AddMethods(shell::Methods& m);

 private:
  TabRegistry& registry_;
  TabRebuildHost& host_;
  SessionsService& sessions_;
  Options options_;
};

}  // namespace kestrune::desktop
