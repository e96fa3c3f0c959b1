// The registry of the App's tabs (the open tabs, their order, the active one and the
// runtimes detached from a tab, with the lock over them and the lookups) and the key
// of a session runtime. Where the tab's neighbours join its build is TabSeams
// (services.h). The words of a tab's settings and the paths of its session file are
// the session binding's (tab_state.h, tab_binding.h); the session leases are the
// App's (app.h, tab_registry.cpp).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "i18n/shown.h"

namespace kestrune::control {
class SessionAPI;
}

namespace kestrune::desktop {

struct WorkspaceTab;

// Whether a controller has work that a change of its settings would cut short: a
// running turn, a prompt waiting for the user or background jobs.
bool ControllerHasActiveRuntimeWork(const control::SessionAPI* ctrl);
// "finish or cancel the current turn, answer pending prompts, and stop background
// jobs before changing <subject>": why a rebuild of a busy controller is refused, in
// the interface's language, marked for the page as a busy refusal (shell::kBusyReply)
// so that it need not read the words.
Error RebuildControllerActiveWorkError(const i18n::Text& subject);
// The error marked for the page as a busy refusal when it is one of the controller's
// refusals because a turn runs (control::RefusedWhileTurnRuns); otherwise as it was.
Error MarkedBusyWhileTurnRuns(Error err);

class TabRegistry;

// A hold of the registry's lock, for reading (StdLock a shared lock) or for writing
// (a unique one). Only the registry makes one that holds the lock (LockForReading,
// LockForWriting); an empty one, holding nothing, stands where the lock is taken
// later, and a moved-from one holds nothing. It may be let go and taken again
// (unlock, lock) as the std lock it wraps.
template <class StdLock>
class TabRegistryLock {
 public:
  TabRegistryLock() = default;
  TabRegistryLock(TabRegistryLock&&) noexcept = default;
  TabRegistryLock& operator=(TabRegistryLock&&) noexcept = default;
  TabRegistryLock(const TabRegistryLock&) = delete;
  TabRegistryLock& operator=(const TabRegistryLock&) = delete;

  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }
  [[nodiscard]] bool owns_lock() const noexcept { return lock_.owns_lock(); }
  explicit operator bool() const noexcept { return lock_.owns_lock(); }

 private:
  friend class TabRegistry;
  explicit TabRegistryLock(std::shared_mutex& mu) : lock_(mu) {}

  StdLock lock_;
};

// The tabs of the App and the session runtimes that outlived their tab, under one
// lock. The ...Locked lookups and the containers want the lock held by the caller
// (shared for reading, unique for a change); the other lookups take it for reading
// themselves, so they are never called with it held. The App also keeps a few
// records of its own under this lock, so it is "the App lock" in the lock order
// (lock_order.h).
class TabRegistry {
 public:
  using TabMap = std::map<std::string, std::shared_ptr<WorkspaceTab>>;

  TabRegistry() = default;
  TabRegistry(const TabRegistry&) = delete;
  TabRegistry& operator=(const TabRegistry&) = delete;

  // The registry's lock as the registry hands it out: held for reading (the ...Locked
  // lookups) or for writing (a change), let go when the token goes. Each taker ranks
  // it first (LockRankGuard rank(LockRank::kApp)), as every desktop lock.
  using ReadLock = TabRegistryLock<std::shared_lock<std::shared_mutex>>;
  using WriteLock = TabRegistryLock<std::unique_lock<std::shared_mutex>>;
  [[nodiscard]] ReadLock LockForReading() const { return ReadLock(mu_); }
  [[nodiscard]] WriteLock LockForWriting() const { return WriteLock(mu_); }
  // The tests that watch who holds the lock, or set the stored order as it is, reach
  // them through this peer (tab_registry_test_peer.h).
  friend class TabRegistryTestPeer;

  // The open tabs by id.
  const TabMap& tabs() const { return tabs_; }
  // The steps that change the open tabs, with the lock held for writing: tab filed
  // under id, in place of one filed before; the tab of id let go (nothing when none);
  // the tab of id let go only while it is this very tab, giving whether it was.
  void PutTabLocked(const std::string& id, std::shared_ptr<WorkspaceTab> tab) { tabs_[id] = std::move(tab); }
  void EraseTabLocked(const std::string& id) { tabs_.erase(id); }
  bool EraseTabIfSameLocked(const std::string& id, const std::shared_ptr<WorkspaceTab>& tab) {
    auto it = tabs_.find(id);
    if (it == tabs_.end() || it->second != tab) return false;
    tabs_.erase(it);
    return true;
  }
  // Lets go, in id order, each open tab take(id, tab) says to; the caller holds the
  // lock for writing. take may change the order and the active id, not the tabs.
  template <class Take>
  void EraseTabsIfLocked(Take take) {
    for (auto it = tabs_.begin(); it != tabs_.end();) {
      if (take(it->first, it->second))
        it = tabs_.erase(it);
      else
        ++it;
    }
  }
  // The order of the tab strip as the tabs file keeps it; it may name ids that are
  // gone or miss some (see OrderedTabIDsSnapshotLocked).
  const std::vector<std::string>& order() const { return order_; }
  // The steps that change the order, with the lock held for writing: the whole order
  // (giving the one before), an id added at the end or at a place, an id taken out.
  std::vector<std::string> SetOrderLocked(std::vector<std::string> ids) {
    return std::exchange(order_, std::move(ids));
  }
  void AppendToOrderLocked(const std::string& id) { order_.push_back(id); }
  void InsertInOrderLocked(size_t at, const std::string& id) {
    order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(at), id);
  }
  void RemoveFromOrderLocked(const std::string& id) { std::erase(order_, id); }
  // The active tab's id, "" without one.
  const std::string& active_id() const { return active_id_; }
  // Makes id ("" for none) the active tab and gives the one before; the caller holds
  // the lock for writing.
  std::string SetActiveIDLocked(std::string id) { return std::exchange(active_id_, std::move(id)); }
  // Runtimes that went on working when their tab let go of them, by session key.
  const TabMap& detached() const { return detached_; }
  // Keeps tab as the runtime of the session key, in place of one kept before; the
  // caller holds the lock for writing.
  void PutDetachedLocked(const std::string& key, std::shared_ptr<WorkspaceTab> tab) {
    detached_[key] = std::move(tab);
  }
  // Lets the runtime of the session key go; nothing when none is kept.
  void EraseDetachedLocked(const std::string& key) { detached_.erase(key); }
  // Lets go, in key order, each runtime take(key, tab) says to; the caller holds the
  // lock for writing.
  template <class Take>
  void EraseDetachedIfLocked(Take take) {
    for (auto it = detached_.begin(); it != detached_.end();) {
      if (take(it->first, it->second))
        it = detached_.erase(it);
      else
        ++it;
    }
  }

  // The tab of the id, the active one for a blank id; null when none.
  std::shared_ptr<WorkspaceTab> TabByIDLocked(std::string_view id) const;
  // The open tab registered under exactly this id (a blank id names none); null when
  // none.
  std::shared_ptr<WorkspaceTab> OpenTabLocked(std::string_view id) const;
  // Whether the registry's record for the tab's id is this very tab (removed or not).
  bool RegisteredLocked(const WorkspaceTab& tab) const;
  // Missing, removed, or no longer the registry's record for its id.
  bool TabGoneLocked(const WorkspaceTab& tab) const;
  // The ids of the order that are registered, then the others sorted; and whether
  // that differs from the order.
  std::pair<std::vector<std::string>, bool> OrderedTabIDsSnapshotLocked() const;
  // Every open tab, in the sequence of OrderedTabIDsSnapshotLocked.
  std::vector<std::shared_ptr<WorkspaceTab>> StripTabsLocked() const;
  // The tab whose current session has the runtime key; null for a blank key.
  std::shared_ptr<WorkspaceTab> TabForSessionKeyLocked(const std::string& key) const;
  // The tab opened on the topic target (its scope, root and topic).
  std::shared_ptr<WorkspaceTab> TabForTopicTargetLocked(std::string_view scope, std::string_view root,
                                                        std::string_view topic_id) const;
  // The open tabs whose place is the topic, in the order of their ids.
  std::vector<std::shared_ptr<WorkspaceTab>> TabsOnTopicLocked(std::string_view topic_id) const;
  // A fresh tab id that no open tab has.
  std::string NewUniqueTabIDLocked() const;
  // The detached runtime held under the tab id, or null.
  std::shared_ptr<WorkspaceTab> DetachedHolderByIDLocked(std::string_view id) const;
  // The open tab of the id (not blank), else the detached runtime held under it, or null.
  std::shared_ptr<WorkspaceTab> EventTabByIDLocked(std::string_view id) const;
  // Every open tab, then every detached runtime, each once.
  std::vector<std::shared_ptr<WorkspaceTab>> RuntimeTabsLocked() const;
  // The detached runtime filed under the session key (SessionRuntimeKey), or null.
  std::shared_ptr<WorkspaceTab> DetachedRuntimeLocked(const std::string& key) const;
  // Takes every entry of the holder out of the detached runtimes; gives their keys.
  std::vector<std::string> TakeOutDetachedLocked(const WorkspaceTab& holder);
  // Files the holder under the key to instead of from, when from holds it.
  void RefileDetachedLocked(const WorkspaceTab& holder, const std::string& from, const std::string& to);
  // Whether holder is an open tab's record or a detached runtime (and not removed).
  bool OwnsRuntimeTabLocked(const WorkspaceTab* holder) const;

  // The lookups that take the lock themselves. A blank id means the active tab; any
  // other id is looked up exactly as passed. Null when there is none.
  std::shared_ptr<WorkspaceTab> TabByID(std::string_view id) const;
  // Null without an active tab.
  std::shared_ptr<WorkspaceTab> ActiveTab() const;
  std::shared_ptr<control::SessionAPI> CtrlByTabID(std::string_view id) const;
  std::shared_ptr<control::SessionAPI> ActiveCtrl() const { return CtrlByTabID(""); }
  // The tab under id and its controller, read together.
  std::pair<std::shared_ptr<WorkspaceTab>, std::shared_ptr<control::SessionAPI>> TabAndCtrlByID(
      std::string_view id) const;
  // The tab's controller only while this very tab is still registered under its id.
  std::shared_ptr<control::SessionAPI> CurrentCtrlForTab(const std::shared_ptr<WorkspaceTab>& tab) const;
  // The controller of a tab, open or detached.
  std::shared_ptr<control::SessionAPI> TabController(const WorkspaceTab& tab) const;
  // The open tabs in the order's sequence (ids of the order that are gone are skipped).
  std::vector<std::shared_ptr<WorkspaceTab>> OrderedTabs() const;
  // The open tab of the id, else the detached runtime held under it (EventTabByIDLocked).
  std::shared_ptr<WorkspaceTab> EventTabByID(std::string_view id) const;
  // The detached runtime filed under the session's canonical path; null without one.
  std::shared_ptr<WorkspaceTab> DetachedRuntime(std::string_view session_path) const;
  // Whether the tab's controller has work a change of its settings would cut short
  // (ControllerHasActiveRuntimeWork); false without a tab.
  bool HasActiveRuntimeWork(const std::shared_ptr<WorkspaceTab>& tab) const;

 private:
  mutable std::shared_mutex mu_;
  TabMap tabs_;
  std::vector<std::string> order_;
  std::string active_id_;
  TabMap detached_;
};

}  // namespace kestrune::desktop
