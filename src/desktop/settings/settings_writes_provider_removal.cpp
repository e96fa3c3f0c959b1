// Taking a provider away: deleting it from the user settings, or, for the official
// provider, taking it out of the access list while its entry stays. No open tab may
// keep running on it: the tabs that use it are moved to a fallback model of another
// provider, their sessions saved first, a move of their controllers to another
// session that is not followed yet followed, their controllers replaced and rebuilt
// in the background on the sessions the tabs then hold. The controller locks of the
// open tabs are held for writing from before the scan until the moved tabs'
// controllers are replaced, so no turn starts on a controller about to be closed, and
// a tab busy at the scan refuses the whole operation before anything is written.
#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/provider_edits.h"
#include "config/roots.h"
#include "control/session_api.h"
#include "desktop/core/lock_order.h"
#include "desktop/settings/provider_view.h"
#include "desktop/settings/providers_page.h"
#include "desktop/settings/settings_view.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_sink.h"
#include "i18n/shown.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

// The removal's own types; named (not anonymous) because SettingsWrites::ProviderRemoval
// holds them.
namespace provider_removal {

// Write holds of several tabs' controller locks, taken in ascending id order (as
// LockTabControllersForSnapshot takes them) and let go one by one.
class ControllerHolds {
 public:
  explicit ControllerHolds(std::vector<std::shared_ptr<WorkspaceTab>> tabs) {
    for (auto& tab : tabs)
      if (tab && std::find(held_.begin(), held_.end(), tab) == held_.end()) held_.push_back(tab);
    std::stable_sort(held_.begin(), held_.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
    if (!held_.empty()) rank_.emplace(LockRank::kTabController);
    for (const auto& tab : held_) tab->controller_mu.lock();
  }
  ~ControllerHolds() { ReleaseAll(); }
  ControllerHolds(const ControllerHolds&) = delete;
  ControllerHolds& operator=(const ControllerHolds&) = delete;

  void ReleaseExcept(const std::set<const WorkspaceTab*>& keep) {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it)
      if (!keep.contains(it->get())) (*it)->controller_mu.unlock();
    std::erase_if(held_, [&](const auto& tab) { return !keep.contains(tab.get()); });
    if (held_.empty()) rank_.reset();
  }
  void ReleaseAll() { ReleaseExcept({}); }

 private:
  std::vector<std::shared_ptr<WorkspaceTab>> held_;
  std::optional<LockRankGuard> rank_;
};

// A tab as the scan sees it, copied under the App lock while its controller lock is held.
struct RemovalTab {
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string model;
  bool read_only = false;
  bool active = false;
};

// The texts of the two operations.
struct RemovalTexts {
  const i18n::Text& busy;
  const i18n::Text& noun;
  const char* snapshot_warning;
  const char* snapshot_error;
};
constexpr RemovalTexts kDeleteTexts{i18n::text::kBusyBeforeDeletingProviderFmt, i18n::text::kBusySubjectProvider,
                                    "desktop: snapshot before deleting provider failed",
                                    "save current session before deleting provider: %w"};
constexpr RemovalTexts kAccessTexts{i18n::text::kBusyBeforeRemovingProviderAccessFmt,
                                    i18n::text::kBusySubjectProviderAccess, "desktop: snapshot before removing provider access failed",
                                    "save current session before removing provider access: %w"};

}  // namespace provider_removal

namespace {

const config::ProviderEntry* ProviderWithModelNamed(const config::Config& cfg, std::string_view name) {
  for (const auto& p : cfg.providers)
    if (p.name == name && (!p.models.empty() || !p.model.empty())) return &p;
  return nullptr;
}

}  // namespace

std::string ProviderAccessFallbackRef(const config::Config& cfg, std::string_view removed) {
  for (const std::string& raw : cfg.desktop.provider_access) {
    const std::string name(strings::TrimSpace(raw));
    if (name.empty() || name == removed) continue;
    if (const auto* p = ProviderWithModelNamed(cfg, name)) return p->name + "/" + p->DefaultModel();
  }
  return "";
}

void RetargetProviderReferences(config::Config& cfg, std::string_view provider, std::string_view fallback) {
  if (strings::IsBlank(fallback)) return;
  auto move = [&](std::string& ref) {
    if (!ref.empty() && DesktopModelRefsProvider(cfg, ref, provider)) ref = std::string(fallback);
  };
  move(cfg.default_model);
  move(cfg.agent.planner_model);
  move(cfg.agent.subagent_model);
  for (auto& [agent, ref] : cfg.agent.subagent_models) move(ref);
}

// One removal, from the scan of the open tabs to the builds of the moved ones.
struct SettingsWrites::ProviderRemoval {
  using RemovalTab = provider_removal::RemovalTab;
  using ControllerHolds = provider_removal::ControllerHolds;

  ProviderRemoval(SettingsWrites& w, std::string n, bool access)
      : writes(w),
        registry(w.registry_),
        owners(w.owners_),
        options(w.options_),
        name(std::move(n)),
        access_only(access),
        texts(access ? provider_removal::kAccessTexts : provider_removal::kDeleteTexts) {}

  SettingsWrites& writes;
  TabRegistry& registry;
  const SettingsWrites::Owners& owners;
  const SettingsWrites::Options& options;
  const std::string name;
  const bool access_only;
  const provider_removal::RemovalTexts& texts;
  std::vector<RemovalTab> scanned, recorded;
  std::string fallback;

  // The open tabs in tab order, copied while their controller locks are held.
  std::vector<std::shared_ptr<WorkspaceTab>> OpenTabs() {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry.LockForReading();
    return registry.StripTabsLocked();
  }
  void Scan(const std::vector<std::shared_ptr<WorkspaceTab>>& open) {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry.LockForReading();
    for (const auto& tab : open)
      if (!registry.TabGoneLocked(*tab))
        scanned.push_back(
            {tab, tab->ctrl, tab->settings.model, tab->read_only, tab->id == registry.active_id()});
  }

  // Under the configuration file lock, without the App lock: the tabs to move (a busy
  // one refuses everything), their sessions saved, then the edit saved.
  Error Edit(config::Config& cfg, const std::string& path) {
    fallback = access_only ? ProviderAccessFallbackRef(cfg, name) : ProviderRemovalFallbackRef(cfg, name);
    if (!access_only || !fallback.empty()) TRY(Record(cfg));
    if (recorded.empty()) {
      TRY(ActiveTabIdle());
    } else if (fallback.empty()) {
      return Errorf("remove provider: %q is used by open tabs and no other configured provider exists", name);
    }
    for (const RemovalTab& t : recorded) {
      if (!t.ctrl || t.read_only) continue;
      if (Error saved = t.ctrl->Snapshot()) {
        log::Warn(texts.snapshot_warning, {{"tab", t.tab->id}, {"provider", name}, {"err", saved}});
        return Errorf(texts.snapshot_error, saved);
      }
    }
    if (access_only)
      RetargetProviderReferences(cfg, name, fallback);
    else
      TRY(config::RemoveProvider(cfg, name));
    desktop::RemoveProviderAccess(cfg, {name});
    return writes.SaveDesktopUserConfig(cfg, path);
  }
  Error Record(const config::Config& cfg) {
    for (const RemovalTab& t : scanned) {
      const std::string ref = strings::IsBlank(t.model) ? cfg.default_model : t.model;
      if (!DesktopModelRefsProvider(cfg, ref, name)) continue;
      if (ControllerHasActiveRuntimeWork(t.ctrl.get())) return shell::WithReplyKind(i18n::SayError(texts.busy, name), shell::kBusyReply);
      recorded.push_back(t);
    }
    return {};
  }
  // EnsureActiveTabRebuildAllowed from the scanned facts: the App lock is never taken
  // under the file lock.
  Error ActiveTabIdle() {
    auto active = std::find_if(scanned.begin(), scanned.end(), [](const RemovalTab& t) { return t.active; });
    if (active == scanned.end()) return options.window() != nullptr ? Error::New("no active tab") : Error();
    if (ControllerHasActiveRuntimeWork(active->ctrl.get())) return RebuildControllerActiveWorkError(texts.noun);
    return {};
  }

  // The moved tabs' controllers closed (their change snapshots first) and replaced by
  // none, the tabs pointed at the fallback and saved, all before their locks go; then
  // the old sinks retired and the builds started.
  void Replace(ControllerHolds& holds) {
    for (const RemovalTab& t : recorded) {
      // Each is built again below from the session the tab saved, while a session
      // command may have moved its controller since, even while these locks were held
      // ("/new" and "/clear" finish in a task of the controller's own).
      owners.builds.FollowDueSessionMove(t.tab);
      writes.host_.CloseWorkspaceChangeSnapshot(t.tab->id);
      if (t.ctrl) t.ctrl->Close();
    }
    const bool started = options.window() != nullptr;
    std::vector<std::shared_ptr<TabEventSink>> retired;
    std::vector<std::shared_ptr<WorkspaceTab>> queued;
    Error unsaved;
    {
      LockRankGuard rank(LockRank::kApp);
      auto lock = registry.LockForWriting();
      for (const RemovalTab& t : recorded) {
        WorkspaceTab& tab = *t.tab;
        if (registry.TabGoneLocked(tab)) continue;
        retired.push_back(tab.sink);
        tab.ctrl = nullptr;
        const std::string path = tab.session_path;
        AdoptEventSink(&tab, TabEventSink::Replacement(tab.id, path, &owners.route, options.window()), path);
        tab.settings.model = fallback;
        tab.label = fallback;
        tab.build.startup_err.clear();
        writes.options_.release_tab_shared_host_locked(tab);
        tab.build.ready = !started;
        if (started) queued.push_back(t.tab);
      }
      // The tabs file shows the fallback before any build has finished.
      unsaved = writes.host_.SaveTabsLocked();
    }
    holds.ReleaseAll();
    if (unsaved) log::Warn("desktop: save tabs after moving them off a provider failed", {{"err", unsaved}});
    for (const auto& sink : retired)
      if (sink) sink->Retire();
    for (const auto& tab : queued) owners.builds.StartTabControllerBuild(tab);
  }

  Error Run() {
    // Held from before the scan: no turn starts on a controller about to be closed.
    const std::vector<std::shared_ptr<WorkspaceTab>> open = OpenTabs();
    ControllerHolds holds(open);
    Scan(open);
    TRY(writes.WithDesktopUserConfigFileLock(
        [&](config::Config& cfg, const std::string& path) { return Edit(cfg, path); }));
    if (recorded.empty()) {
      holds.ReleaseAll();
      return writes.Rebuild();
    }
    std::set<const WorkspaceTab*> moved;
    for (const RemovalTab& t : recorded) moved.insert(t.tab.get());
    holds.ReleaseExcept(moved);
    Replace(holds);
    return {};
  }
};

Error SettingsWrites::RemoveProviderAndRetargetTabs(std::string_view raw, bool access_only) {
  return WithSettingsWrite([&]() -> Error {
    const std::string name(strings::TrimSpace(raw));
    if (name.empty()) return Error::New("remove provider: empty provider name");
    return ProviderRemoval(*this, name, access_only).Run();
  });
}

}  // namespace kestrune::desktop
