// Closing tabs at the user's request and the single-surface layouts, which show one
// conversation at a time: opening a topic there keeps only its tab, and choosing such
// a layout prunes the others. A busy tab is never stopped by these: its runtime is
// detached and runs on without a tab; an idle tab's controller is cancelled and closed
// and its lease, host reference and pending build are given up. A failure leaves every
// tab as it was. It holds the single-surface lock; the tabs and the App lock are the
// registry's, the snapshots, the tabs file and the detach are the owners handed to it,
// and the close of a runtime with the runtime-removal lock is the removal steps'.
//
//   TabClosing& closing = app.tab_ends().closing();
//   if (Error err = closing.CloseTab(tab_id)) return err;
//   TabMeta meta = TRY(closing.ActivateTopic("project", root, topic_id, ""));
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/shell/bridge.h"

namespace kestrune::control {
class SessionAPI;
}  // namespace kestrune::control

namespace kestrune::desktop {

class AppEvents;
class BlankTabs;
class DetachedRuntimes;
class DynamicIsland;
class RuntimeRemovalSteps;
class SessionBindings;
class TabOpening;
class TabRebuildHost;
class TabRegistry;
struct TabMeta;
class TabSnapshots;
struct WorkspaceTab;

class TabClosing {
 public:
  // The App's steps beyond its public face.
  struct Options {
    // Writes the tabs file as it will be once the tabs of removed have left and active
    // is the active tab; the caller holds the App lock for writing.
    std::function<Error(const std::set<std::string>& removed, const std::string& active)>
        save_tabs_before_removal_locked;
    // The floating window; null when the program has none.
    std::function<DynamicIsland*()> island;
  };
  // host gives the workspace-change snapshot's close and the lease's release;
  // blank_tabs the blank conversations and the files of a transient one;
  // runtime_steps the removed mark, the close of a runtime and the shut of a
  // controller, and the runtime-removal lock that keeps closes, prunings and removals
  // from overlapping; opening the tab listing and the openings; detached the detach
  // and the end of a detached runtime; bindings the session meta; snapshots the
  // snapshots under a held controller lock; events tells the page; registry's mutex
  // is the App lock. All of them must outlive it.
  TabClosing(TabRegistry& registry, TabRebuildHost& host, BlankTabs& blank_tabs,
             RuntimeRemovalSteps& runtime_steps, TabOpening& opening, DetachedRuntimes& detached,
             SessionBindings& bindings, TabSnapshots& snapshots, AppEvents& events, Options options);
  TabClosing(const TabClosing&) = delete;
  TabClosing& operator=(const TabClosing&) = delete;

  // Closes the tab; the last registered tab is never closed. When it was active, the
  // tab that followed it in the order becomes active (the one before when it was last)
  // (tab_close.cpp).
  Error CloseTab(std::string_view tab_id);
  // The single-surface layouts (tab_closing_single_surface.cpp).
  // Every tab but this one leaves the registry; it becomes the active tab.
  Result<TabMeta> KeepOnlyVisibleTab(std::string_view tab_id);
  // Opens the topic (the session when one is given) as the opening operations do, then
  // keeps only its tab. When the pruning fails the opened tab stays beside the others.
  Result<TabMeta> ActivateTopic(std::string_view scope, std::string_view root, std::string_view topic_id,
                                std::string_view session_path);
  // A blank conversation for the target as EnsureBlankTab gives it, then only its
  // tab is kept; when the pruning fails the blank tab stays beside the others.
  Result<TabMeta> EnsureBlankSurface(std::string_view scope, std::string_view workspace_root);
  // After a single-surface layout was chosen: keeps the active tab, else the first of
  // the order, else any; with no tab nothing happens.
  Error ApplySingleSurfaceTabPolicy();

  // The bound methods above, added to m (tab_closing_methods.cpp).
  void AddMethods(shell::Methods& m);

 private:
  // What a close decided under the App lock and finishes after it.
  struct ClosingTab {
    bool detached = false;
    CancelFunc cancel_build;
    std::shared_ptr<control::SessionAPI> ctrl;
  };
  Error RemoveClosingTabLocked(const std::shared_ptr<WorkspaceTab>& tab, ClosingTab& out);
  void RemoveVisibleTabRuntime(const std::shared_ptr<WorkspaceTab>& tab, bool detached);
  // Ends a runtime just detached as busy when its work turns out to be over already.
  void SettleDetachedRuntime(const std::string& holder_id);
  struct HiddenTabs;
  Result<TabMeta> PruneHiddenTabs(const std::shared_ptr<WorkspaceTab>& kept, HiddenTabs& hidden);
  // Runs open and keeps only the tab it gave, under the single-surface lock.
  Result<TabMeta> KeepOnlyOpenedTab(const std::function<Result<TabMeta>()>& open);
  bool VisibleTabsUnchangedLocked(const std::shared_ptr<WorkspaceTab>& kept, const HiddenTabs& hidden) const;

  TabRegistry& registry_;
  TabRebuildHost& host_;
  BlankTabs& blank_tabs_;
  RuntimeRemovalSteps& runtime_steps_;
  TabOpening& opening_;
  DetachedRuntimes& detached_;
  SessionBindings& bindings_;
  TabSnapshots& snapshots_;
  AppEvents& events_;
  // The single-surface lock keeps an opening and its pruning together; the
  // runtime-removal lock keeps closes and prunings from overlapping. Both come before
  // every tab controller lock.
  std::mutex single_surface_mu_;
  std::mutex& runtime_removal_mu_;
  Options options_;
};

}  // namespace kestrune::desktop
