// The model and agent defaults the settings pages change one at a time. A change
// the running session reads at build time rebuilds the active tab; one only new tabs
// read is saved alone; auto-plan and the memory compiler reach every open tab's
// controller at once, after the App lock is let go.
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "config/effort.h"
#include "config/load.h"
#include "config/providers.h"
#include "config/setters.h"
#include "control/session_api.h"
#include "desktop/core/lock_order.h"
#include "desktop/settings/settings_models.h"
#include "desktop/settings/settings_setters.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

// Works in two passes: it first copies the open tabs and their controllers under the App lock,
// then visits each pair with that lock released. The shared pointers in live keep a tab and its
// controller allocated even if the tab closes between the passes.
void SettingsSetters::PushToLiveControllers(
    const std::function<void(const WorkspaceTab&, control::SessionAPI&)>& push) {
  std::vector<std::pair<std::shared_ptr<WorkspaceTab>, std::shared_ptr<control::SessionAPI>>> live;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    for (const auto& tab : registry_.StripTabsLocked())
      if (tab->ctrl) live.emplace_back(tab, tab->ctrl);
  }
  for (const auto& [tab, ctrl] : live) {
    // A close or a rebuild replaces the controller under this lock for writing, so
    // the one still found here stays open until the call returns.
    LockRankGuard controller_rank(LockRank::kTabController);
    // The controller lock comes before the App lock here, so the first pass must have let go of
    // the App lock by now; calling this method with the App lock held would reverse that order.
    std::shared_lock hold(tab->controller_mu);
    {
      LockRankGuard rank(LockRank::kApp);
      auto lock = registry_.LockForReading();
      // The tab may have changed since the first pass. Comparing pointers is enough, because live
      // still owns the old controller and its address cannot be reused by a new one.
      if (registry_.TabGoneLocked(*tab) || tab->ctrl != ctrl) continue;
    }
    // The App lock is released again by this point and only the controller lock is held, so a push
    // that loads a workspace's config does not hold up the App lock.
    push(*tab, *ctrl);
  }
}

Error SettingsSetters::SetDefaultModel(std::string_view ref) {
  // The tab takes the requested ref before the write, the canonical one in the second callback,
  // and its earlier model again if the write returns an error. With no active tab nothing is
  // saved.
  auto tab = registry_.ActiveTab();
  if (!tab) return Error::New("no active tab");
  std::string previous;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    previous = tab->settings.model;
    tab->settings.model = std::string(ref);
  }
  std::string canonical;
  Error err = writes_.ApplyConfigChange(
      [&](config::Config& cfg) -> Error {
        // A ref that does not resolve returns here, before default_model is touched.
        canonical = TRY(SelectableDesktopModelRef(cfg, ref));
        cfg.default_model = canonical;
        return {};
      },
      [&] {
        LockRankGuard rank(LockRank::kApp);
        auto lock = registry_.LockForWriting();
        tab->settings.model = canonical;
      });
  if (err) {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    tab->settings.model = previous;
  }
  return err;
}

Error SettingsSetters::SetPlannerModel(std::string_view ref) {
  return writes_.ApplyConfigChange([&](config::Config& cfg) -> Error {
    // An empty ref unsets the planner model without a lookup.
    if (ref.empty()) {
      cfg.agent.planner_model.clear();
      return {};
    }
    cfg.agent.planner_model = TRY(SelectableDesktopModelRef(cfg, ref));
    return {};
  });
}

Error SettingsSetters::SetSubagentModel(std::string_view ref) {
  const std::string_view trimmed = strings::TrimSpace(ref);
  return writes_.ApplyConfigChange([&](config::Config& cfg) -> Error {
    if (trimmed.empty()) {
      cfg.agent.subagent_model.clear();
      return {};
    }
    cfg.agent.subagent_model = TRY(SelectableDesktopModelRef(cfg, trimmed));
    return {};
  });
}

Error SettingsSetters::SetSubagentEffort(std::string_view level) {
  const std::string_view trimmed = strings::TrimSpace(level);
  return writes_.ApplyConfigChange([&](config::Config& cfg) -> Error {
    // Automatic effort is stored as an empty string: " auto " trims to "auto" and clears the
    // field, just as a blank level does.
    if (trimmed.empty() || trimmed == "auto") {
      cfg.agent.subagent_effort.clear();
      return {};
    }
    std::string model(strings::TrimSpace(cfg.agent.subagent_model));
    // The level is checked against the model sub-agents would use: a subagent_model of "  " trims
    // to nothing, so the default model's entry decides.
    if (model.empty()) model = cfg.default_model;
    std::optional<config::ProviderEntry> entry = config::ResolveModel(cfg, model);
    if (!entry) return Errorf("unknown subagent model %q", model);
    cfg.agent.subagent_effort = TRY(config::NormalizeEffort(&*entry, trimmed));
    return {};
  });
}

Error SettingsSetters::SetMaxSubagentDepth(int64_t depth) {
  return writes_.ApplyConfigChange([&](config::Config& cfg) -> Error {
    // What is stored is the helper's result, which may differ from the depth passed in.
    cfg.agent.max_subagent_depth = DesktopMaxSubagentDepth(depth);
    return {};
  });
}

Error SettingsSetters::SetDefaultToolApprovalMode(std::string_view mode) {
  return writes_.ApplyConfigOnly(
      [&](config::Config& cfg) { return config::SetDesktopDefaultToolApprovalMode(cfg, mode); });
}

Error SettingsSetters::ApplyConfigLive(const i18n::Text* noun, const ConfigMutation& mutate,
                                       const std::function<Error()>& after) {
  return writes_.WithSettingsWrite([&]() -> Error {
    // The check precedes the file edit, so a refusal leaves the file as it was.
    if (noun) TRY(writes_.EnsureLiveControllersRuntimeMutationAllowed(*noun));
    TRY(writes_.WithDesktopUserConfigFileLock([&](config::Config& cfg, const std::string& path) -> Error {
      TRY(mutate(cfg));
      return writes_.SaveDesktopUserConfig(cfg, path);
    }));
    // Reached only once the save has succeeded and the file lock is released; an error from here
    // does not undo the save.
    return after();
  });
}

Error SettingsSetters::SetAutoPlan(std::string_view mode) {
  std::string saved;
  bool classifier = false;
  auto edit = [&](config::Config& cfg) -> Error {
    TRY(config::SetAutoPlan(cfg, mode));
    // Read back from the config, since the setter may store another spelling than mode. Both
    // values are copied out for the step that runs after the edit.
    saved = cfg.agent.auto_plan;
    classifier = !strings::TrimSpace(cfg.agent.auto_plan_classifier).empty();
    return {};
  };
  return ApplyConfigLive(&i18n::text::kBusySubjectAutoPlan, edit, [&]() -> Error {
    PushToLiveControllers([&](const WorkspaceTab& tab, control::SessionAPI& ctrl) {
      // The workspace's own value where it loads; the saved one otherwise.
      auto effective = config::LoadForRoot(tab.place.workspace_root);
      // If the workspace's config loads with "off" while "on" was just saved, this controller gets
      // "off".
      ctrl.ModesGroup().SetAutoPlan(effective ? effective->agent.auto_plan : saved);
    });
    // The rebuild needs both conditions: "on" with a classifier of only spaces stops at the push.
    if (DesktopAutoPlanMode(saved) == "on" && classifier) return writes_.Rebuild();
    return {};
  });
}

Error SettingsSetters::SetMemoryCompilerEnabled(bool enabled) {
  // No busy check: a tab in the middle of a turn is switched as well.
  auto edit = [&](config::Config& cfg) -> Error {
    config::SetMemoryCompilerEnabled(cfg, enabled);
    return {};
  };
  return ApplyConfigLive(nullptr, edit, [&]() -> Error {
    // Unlike auto-plan, the same value goes to every controller, without loading the workspace's
    // config.
    PushToLiveControllers(
        [&](const WorkspaceTab&, control::SessionAPI& ctrl) { ctrl.ModesGroup().SetMemoryCompilerEnabled(enabled); });
    return {};
  });
}

}  // namespace kestrune::desktop
