/*
 * Finds the tab or controller that an id, session key or topic stands for, among the open tabs and
 * the detached runtimes, and moves session leases onto and off a tab. The Locked lookups read the
 * maps under the caller's hold of mu_, while the others take a shared hold themselves, mostly to
 * call a Locked one. Results are shared pointers, so a tab stays alive after the lock goes, though
 * it may by then be unregistered. A lease is prepared first and then committed or released, so a
 * failed preparation leaves the tab's lease as it was.
 */
#include "desktop/tabs/tab_registry.h"

#include <set>

#include "base/filepath.h"
#include "base/strings.h"
#include "config/roots.h"
#include "control/session_api.h"
#include "desktop/core/lock_order.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/tab_binding_ids.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_open.h"
#include "event/event.h"

namespace kestrune::desktop {

// All three tests read one status, so they describe the same moment. No turn and no prompt but two
// background jobs still counts as work; a null controller counts as idle.
bool ControllerHasActiveRuntimeWork(const control::SessionAPI* ctrl) {
  if (ctrl == nullptr) return false;
  control::RuntimeStatus s = ctrl->RuntimeStatus();
  return s.Running || s.PendingPrompt || s.BackgroundJobs > 0;
}

// ---- the registry's lookups ----

std::shared_ptr<WorkspaceTab> TabRegistry::TabByIDLocked(std::string_view id) const {
  // Trimming only decides whether the id is blank: "  " means the active tab, but " t1 " is looked
  // up with its spaces and does not find "t1".
  std::string key = strings::TrimSpace(id).empty() ? active_id_ : std::string(id);
  auto it = tabs_.find(key);
  return it == tabs_.end() ? nullptr : it->second;
}

std::shared_ptr<WorkspaceTab> TabRegistry::OpenTabLocked(std::string_view id) const {
  auto it = tabs_.find(std::string(id));
  return it == tabs_.end() ? nullptr : it->second;
}

// Compares addresses, so a tab whose id has since been given to another record counts as
// unregistered.
bool TabRegistry::RegisteredLocked(const WorkspaceTab& tab) const {
  auto it = tabs_.find(tab.id);
  return it != tabs_.end() && it->second.get() == &tab;
}

bool TabRegistry::TabGoneLocked(const WorkspaceTab& tab) const {
  return tab.removed || !RegisteredLocked(tab);
}

// With order {b, x, b, a} and open tabs a, b, c, the first loop drops x and the second b, giving
// {b, a}, and the second loop appends c.
std::pair<std::vector<std::string>, bool> TabRegistry::OrderedTabIDsSnapshotLocked() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& id : order_)
    if (tabs_.contains(id) && seen.insert(id).second) out.push_back(id);
  bool missing = false;
  for (const auto& [id, tab] : tabs_) {  // the map is sorted by id
    if (seen.contains(id)) continue;
    out.push_back(id);
    missing = true;
  }
  // Sizes alone are not enough: order {b, x} with tabs a and b gives {b, a}, also two long, and
  // only missing shows the difference. The size catches ids dropped as gone or repeated.
  return {out, missing || out.size() != order_.size()};
}

std::vector<std::shared_ptr<WorkspaceTab>> TabRegistry::StripTabsLocked() const {
  std::vector<std::shared_ptr<WorkspaceTab>> out;
  // at() cannot throw here, since each id of the snapshot was found in tabs_ under the same hold
  // of the lock.
  for (const std::string& id : OrderedTabIDsSnapshotLocked().first) out.push_back(tabs_.at(id));
  return out;
}

std::shared_ptr<WorkspaceTab> TabRegistry::TabForSessionKeyLocked(const std::string& key) const {
  // Without this, a blank key would match a tab whose own session key is blank.
  if (key.empty()) return nullptr;
  for (const auto& [id, tab] : tabs_)
    if (SessionRuntimeKey(CurrentSessionPath(*tab)) == key) return tab;
  return nullptr;
}

std::shared_ptr<WorkspaceTab> TabRegistry::TabForTopicTargetLocked(std::string_view scope, std::string_view root,
                                                                   std::string_view topic_id) const {
  for (const auto& [id, tab] : tabs_)
    if (TabMatchesTopicTarget(tab.get(), scope, root, topic_id)) return tab;
  return nullptr;
}

std::vector<std::shared_ptr<WorkspaceTab>> TabRegistry::TabsOnTopicLocked(std::string_view topic_id) const {
  std::vector<std::shared_ptr<WorkspaceTab>> out;
  for (const auto& [id, tab] : tabs_)
    if (tab && tab->place.topic_id == topic_id) out.push_back(tab);
  return out;
}

// Nothing reserves the id, so the caller has to file the tab under it before letting the lock go.
std::string TabRegistry::NewUniqueTabIDLocked() const {
  for (;;) {
    std::string id = NewTabID();
    if (!tabs_.contains(id)) return id;
  }
}

// detached_ is keyed by session, not by tab id, hence the scan over the values.
std::shared_ptr<WorkspaceTab> TabRegistry::DetachedHolderByIDLocked(std::string_view id) const {
  for (const auto& [key, tab] : detached_)
    if (tab && tab->id == id) return tab;
  return nullptr;
}

std::shared_ptr<WorkspaceTab> TabRegistry::EventTabByIDLocked(std::string_view id) const {
  if (auto it = tabs_.find(std::string(id)); it != tabs_.end()) return it->second;
  return DetachedHolderByIDLocked(id);
}

std::vector<std::shared_ptr<WorkspaceTab>> TabRegistry::RuntimeTabsLocked() const {
  std::vector<std::shared_ptr<WorkspaceTab>> out;
  // Told apart by address, since one runtime may be filed under several session keys.
  std::set<const WorkspaceTab*> seen;
  auto add = [&](const std::shared_ptr<WorkspaceTab>& tab) {
    if (tab && seen.insert(tab.get()).second) out.push_back(tab);
  };
  for (const auto& [id, tab] : tabs_) add(tab);
  for (const auto& [key, tab] : detached_) add(tab);
  return out;
}

std::shared_ptr<WorkspaceTab> TabRegistry::DetachedRuntimeLocked(const std::string& key) const {
  auto it = detached_.find(key);
  return it == detached_.end() ? nullptr : it->second;
}

// Keys are gathered first because erasing inside the range loop would invalidate its iterator. The
// erases may drop the last reference to holder, so it is not touched after them.
std::vector<std::string> TabRegistry::TakeOutDetachedLocked(const WorkspaceTab& holder) {
  std::vector<std::string> keys;
  for (const auto& [key, tab] : detached_)
    if (tab.get() == &holder) keys.push_back(key);
  for (const std::string& key : keys) detached_.erase(key);
  return keys;
}

void TabRegistry::RefileDetachedLocked(const WorkspaceTab& holder, const std::string& from,
                                       const std::string& to) {
  auto it = detached_.find(from);
  if (it == detached_.end() || it->second.get() != &holder) return;
  // Taken out before the erase so the runtime survives it, and so that from equal to to just files
  // it again. Another runtime already under to is replaced.
  std::shared_ptr<WorkspaceTab> tab = std::move(it->second);
  detached_.erase(it);
  detached_[to] = std::move(tab);
}

// Tries the direct lookup by id before scanning the detached runtimes. A holder marked removed is
// refused even while it is still filed.
bool TabRegistry::OwnsRuntimeTabLocked(const WorkspaceTab* holder) const {
  if (holder == nullptr || holder->removed) return false;
  if (auto it = tabs_.find(holder->id); it != tabs_.end() && it->second.get() == holder) return true;
  for (const auto& [key, tab] : detached_)
    if (tab.get() == holder) return true;
  return false;
}

// ---- the lookups that take the lock ----

std::shared_ptr<WorkspaceTab> TabRegistry::TabByID(std::string_view id) const {
  std::shared_lock lock(mu_);
  return TabByIDLocked(id);
}

std::shared_ptr<WorkspaceTab> TabRegistry::ActiveTab() const {
  std::shared_lock lock(mu_);
  if (active_id_.empty()) return nullptr;
  return TabByIDLocked("");
}

std::shared_ptr<control::SessionAPI> TabRegistry::CtrlByTabID(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto tab = TabByIDLocked(id);
  return tab ? tab->ctrl : nullptr;
}

std::pair<std::shared_ptr<WorkspaceTab>, std::shared_ptr<control::SessionAPI>> TabRegistry::TabAndCtrlByID(
    std::string_view id) const {
  std::shared_lock lock(mu_);
  auto tab = TabByIDLocked(id);
  if (!tab) return {nullptr, nullptr};
  return {tab, tab->ctrl};
}

std::shared_ptr<control::SessionAPI> TabRegistry::CurrentCtrlForTab(
    const std::shared_ptr<WorkspaceTab>& tab) const {
  if (!tab) return nullptr;
  std::shared_lock lock(mu_);
  auto it = tabs_.find(tab->id);
  if (it == tabs_.end() || it->second != tab) return nullptr;
  return tab->ctrl;
}

// The lock is needed even with the tab in hand, because ctrl is read under mu_; registration is
// not checked, unlike in CurrentCtrlForTab.
std::shared_ptr<control::SessionAPI> TabRegistry::TabController(const WorkspaceTab& tab) const {
  std::shared_lock lock(mu_);
  return tab.ctrl;
}

// Tabs absent from the order are left out: with order {b} and tabs a and b this gives {b}, where
// StripTabsLocked gives {b, a}.
std::vector<std::shared_ptr<WorkspaceTab>> TabRegistry::OrderedTabs() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<WorkspaceTab>> out;
  for (const std::string& id : order_) {
    auto it = tabs_.find(id);
    if (it != tabs_.end()) out.push_back(it->second);
  }
  return out;
}

std::shared_ptr<WorkspaceTab> TabRegistry::EventTabByID(std::string_view id) const {
  std::shared_lock lock(mu_);
  return EventTabByIDLocked(id);
}

std::shared_ptr<WorkspaceTab> TabRegistry::DetachedRuntime(std::string_view session_path) const {
  LockRankGuard rank(LockRank::kApp);
  std::shared_lock lock(mu_);
  return DetachedRuntimeLocked(CanonicalTabSessionPath(session_path));
}

bool TabRegistry::HasActiveRuntimeWork(const std::shared_ptr<WorkspaceTab>& tab) const {
  if (!tab) return false;
  // The controller is copied under the lock and asked after it is let go, so the status call does
  // not hold up writers. The answer may be out of date once returned.
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(mu_);
    ctrl = tab->ctrl;
  }
  return ControllerHasActiveRuntimeWork(ctrl.get());
}

// ---- session writer leases ----

namespace {

// Both paths are trimmed, made absolute and cleaned before comparing; when Abs fails, the trimmed
// text is cleaned instead.
bool sameDesktopPath(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view p) {
    std::string t = std::string(strings::TrimSpace(p));
    auto abs = filepath::Abs(t);
    return filepath::Clean(abs ? *abs : t);
  };
  return norm(a) == norm(b);
}

}  // namespace

// A null lease is a success with nothing to commit: no tab, a read-only one, a blank path or a
// lease already held. The check runs before the held-lease test, so it can refuse even a path the
// tab already holds.
Result<std::unique_ptr<agent::SessionLease>> TabControllerBuilds::PrepareSessionLease(
    const std::shared_ptr<WorkspaceTab>& tab, std::string_view path, const LeaseCheck& check) {
  std::string canonical = CanonicalTabSessionPath(path);
  if (!tab || tab->read_only || canonical.empty()) return nullptr;
  if (check) {
    if (Error err = check(*tab, path)) return Fail(err);
  }
  if (tab->session_lease && sameDesktopPath(tab->session_lease->Path(), canonical)) return nullptr;
  return agent::TryAcquireSessionLease(canonical);
}

Error TabControllerBuilds::EnsureSessionLease(const std::shared_ptr<WorkspaceTab>& tab,
                                              std::string_view path) {
  auto prepared = PrepareSessionLease(tab, path, nullptr);
  if (!prepared) return prepared.error();
  // A null lease makes this a no-op, which keeps the lease the tab has.
  CommitPreparedSessionLease(tab, *prepared);
  return {};
}

void TabControllerBuilds::CommitPreparedSessionLease(const std::shared_ptr<WorkspaceTab>& tab,
                                                     std::unique_ptr<agent::SessionLease>& prepared) {
  if (!tab || !prepared) return;
  // The new lease is in place before the old one is released, so a tab moving between sessions is
  // not left without one. prepared ends up null, and a later ReleasePreparedSessionLease then does
  // nothing.
  std::unique_ptr<agent::SessionLease> old = std::exchange(tab->session_lease, std::move(prepared));
  if (old) old->Release();
}

// Drops a lease that was prepared but not committed; the tab's own lease is untouched.
void TabControllerBuilds::ReleasePreparedSessionLease(std::unique_ptr<agent::SessionLease>& prepared) {
  if (prepared) prepared->Release();
  prepared.reset();
}

// Does nothing for a tab without a lease, so a repeated call is harmless.
void AppTabHost::ReleaseSessionLease(WorkspaceTab& tab) {
  if (tab.session_lease) tab.session_lease->Release();
  tab.session_lease.reset();
}

}  // namespace kestrune::desktop
