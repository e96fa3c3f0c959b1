// Switching a tab between the standard and the student skill profile. The
// replacement controller is built and prepared while the old one still runs, then
// swapped in under the App lock after the tab, its controller and its idleness are
// checked again, and only then is the old one closed: a switch either completes or
// leaves the tab's controller, flag and tabs file as they were. The tab's controller
// lock is held for writing throughout, so no submission reaches the tab meanwhile.
#include <string>
#include <utility>

#include "agent/store/session_list.h"
#include "base/format.h"
#include "base/strings.h"
#include "boot/build.h"
#include "boot/economy.h"
#include "config/load.h"
#include "config/providers.h"
#include "control/controller.h"
#include "desktop/core/lock_order.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/fresh_system_prompt.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_build_steps.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/tabs/tab_state.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/tabs/tabs_file_store.h"
#include "desktop/tabs/usage_overview_fence.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// Made when returned, so they are said in the interface's language of that moment.
Error StudentModeTabClosed() {
  return i18n::SayError(i18n::text::kErrStudentModeTabClosed);
}
Error StudentModeControllerChanged() {
  return i18n::SayError(i18n::text::kErrStudentModeControllerChanged);
}

}  // namespace

class StudentModeSwitch {
 public:
  StudentModeSwitch(TabAgentSettings& settings, std::shared_ptr<WorkspaceTab> tab, bool enabled)
      : settings_(settings),
        registry_(settings.registry_),
        owners_(settings.owners_),
        options_(settings.options_),
        host_(settings.host_),
        tab_(std::move(tab)),
        enabled_(enabled) {}

  Error Run() {
    Error err;
    {
      LockRankGuard rank(LockRank::kTabController);
      std::unique_lock hold(tab_->controller_mu);
      err = Switch();
    }
    // Ended only once the controller lock is let go.
    if (end_invalidation_) end_invalidation_();
    return err;
  }

 private:
  std::shared_ptr<control::SessionAPI> Ctrl() {
    auto lock = registry_.LockForReading();
    return tab_->ctrl;
  }
  void BeginInvalidation() {
    end_invalidation_ = options_.overview().BeginSettingsOverviewHardInvalidation();
  }
  void SetFlagLocked(bool on) {
    tab_->settings.student_mode = on;
    tab_->settings.skill_profile = SkillProfileForStudentMode(on);
  }

  Error Switch();
  Error FlipWithoutController();
  std::string ResolveModel();
  Result<std::shared_ptr<control::Controller>> Build(const std::string& model,
                                                     const std::shared_ptr<TabEventSink>& sink);
  Error Swap(const std::shared_ptr<control::SessionAPI>& seen, const std::shared_ptr<control::Controller>& ctrl,
             const std::shared_ptr<TabEventSink>& sink, std::unique_ptr<agent::SessionLease>& lease,
             const std::string& model);

  TabAgentSettings& settings_;
  TabRegistry& registry_;
  const TabAgentSettings::Owners& owners_;
  const TabAgentSettings::Options& options_;
  TabRebuildHost& host_;
  std::shared_ptr<WorkspaceTab> tab_;
  bool enabled_;
  TabBuildFields f_;
  std::string path_;
  std::function<void()> end_invalidation_;
};

Error StudentModeSwitch::Switch() {
  std::shared_ptr<control::SessionAPI> seen;
  bool current;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    if (registry_.TabGoneLocked(*tab_)) return StudentModeTabClosed();
    seen = tab_->ctrl;
    current = tab_->settings.student_mode;
  }
  // Before the comparison: a busy tab refuses even a request that changes nothing.
  if (ControllerHasActiveRuntimeWork(seen.get())) return RebuildControllerActiveWorkError(i18n::text::kBusySubjectStudentMode);
  if (enabled_ == current) return {};
  if (!seen) return FlipWithoutController();

  if (auto repaired = owners_.builds.EnsureTabControllerWorkspace(
          tab_, TabControllerBuilds::ControllerHold::kWrite);
      !repaired)
    return repaired.error();
  path_ = owners_.bindings.ReconciledSessionPathForTab(tab_.get());
  {
    auto lock = registry_.LockForReading();
    f_ = TabBuildFieldsOf(*tab_);
    seen = tab_->ctrl;
  }
  if (!seen) return FlipWithoutController();
  const std::string model = ResolveModel();
  if (path_.empty()) path_ = seen->SessionPath();
  const std::string before = seen->SessionPath();
  TRY(owners_.snapshots.SnapshotTabForActionLocked(*tab_, "changing student mode"));
  // A snapshot that found the file rewritten elsewhere saved this transcript as a
  // recovery branch: the new controller goes on there.
  if (std::string now = seen->SessionPath(); !now.empty() && now != before) path_ = now;
  std::vector<provider::Message> history = seen->History();

  auto sink = TabEventSink::Replacement(tab_->id, path_, &owners_.route, options_.window());
  auto built = Build(model, sink);
  if (!built) {
    sink->Retire();
    return built.error();
  }
  std::shared_ptr<control::Controller> ctrl = *built;
  owners_.builds.BindControllerDisplayRecorder(ctrl.get());
  PrepareTabController(host_.TabBuildSeams(), *tab_, *ctrl, f_);
  if (path_.empty() && !ctrl->SessionDir().empty()) path_ = agent::NewSessionPath(ctrl->SessionDir(), ctrl->Label());
  ResumeWithFreshSystemPrompt(ctrl.get(), history, path_);

  BeginInvalidation();
  auto lease = owners_.builds.PrepareSessionLease(tab_, path_, nullptr);
  Error err = lease ? Swap(seen, ctrl, sink, *lease, model) : lease.error();
  if (err) {
    ctrl->Close();
    sink->Retire();
    if (lease) TabControllerBuilds::ReleasePreparedSessionLease(*lease);
  }
  return err;
}

// Still building, or its build failed: the next build runs in the new mode. A build
// in flight was started in the old one, so it is given up and started again.
Error StudentModeSwitch::FlipWithoutController() {
  BeginInvalidation();
  bool rebuild = false;
  CancelFunc cancel;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    if (registry_.TabGoneLocked(*tab_)) return StudentModeTabClosed();
    const bool before = tab_->settings.student_mode;
    SetFlagLocked(enabled_);
    TRY(host_.SaveTabChangeLocked([&] { SetFlagLocked(before); }));
    rebuild = !tab_->ctrl && tab_->build.cancel != nullptr;
    if (rebuild) cancel = std::exchange(tab_->build.cancel, nullptr);
  }
  if (!rebuild) return {};
  cancel();
  owners_.builds.StartTabControllerBuild(tab_);
  return {};
}

std::string StudentModeSwitch::ResolveModel() {
  const std::string model = f_.model;
  auto cfg = config::LoadForRoot(TabRootOrGlobal(f_.workspace_root));
  if (!cfg) return model;
  config::ModelFallback pick = config::ResolveModelWithFallback(*cfg, model);
  if (!pick.found) return model;
  if (pick.fell_back && !strings::TrimSpace(model).empty())
    settings_.NoticeForTab(tab_->id,
                           i18n::SayF(i18n::text::kStartupModelGoneFmt, model, pick.ref));
  return pick.ref;
}

Result<std::shared_ptr<control::Controller>> StudentModeSwitch::Build(const std::string& model,
                                                                      const std::shared_ptr<TabEventSink>& sink) {
  const std::string root = TabRootOrGlobal(f_.workspace_root);
  TabBootChoice choice{model, f_.effort, f_.token_mode, root,
                       owners_.bindings.TabSessionDir(tab_.get()), enabled_};
  auto cfg = config::LoadForRoot(root);
  // The skill profile of the new mode comes with the rest of a tab build's options.
  boot::Options o = owners_.builds.TabBootOptions(
      tab_, choice, cfg ? cfg->notifications : config::Default().notifications, sink);
  Context ctx = host_.RuntimeContext().value_or(Context::Background());
  return host_.Reaped(TRY(boot::Build(ctx, std::move(o))));
}

Error StudentModeSwitch::Swap(const std::shared_ptr<control::SessionAPI>& seen,
                              const std::shared_ptr<control::Controller>& ctrl,
                              const std::shared_ptr<TabEventSink>& sink, std::unique_ptr<agent::SessionLease>& lease,
                              const std::string& model) {
  std::shared_ptr<TabEventSink> old_sink;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    if (registry_.TabGoneLocked(*tab_)) return StudentModeTabClosed();
    if (tab_->ctrl != seen) return StudentModeControllerChanged();
    if (ControllerHasActiveRuntimeWork(seen.get())) return RebuildControllerActiveWorkError(i18n::text::kBusySubjectStudentMode);
    // The tabs file takes the new mode first; when it cannot, nothing is swapped.
    DesktopTabEntry entry = TabEntryFromTab(*tab_);
    entry.session_path = path_.empty() ? tab_->session_path : path_;
    entry.model = model;
    entry.student_mode = enabled_;
    entry.skill_profile = SkillProfileForStudentMode(enabled_);
    TRY(owners_.tabs_file.SaveTabsWriteStrict(host_.CollectTabsLocked(tab_->id, &entry)));
    tab_->ctrl = ctrl;
    old_sink = tab_->sink;
    AdoptEventSink(tab_.get(), sink, path_);
    owners_.builds.CommitPreparedSessionLease(tab_, lease);
    tab_->settings.model = model;
    SetFlagLocked(enabled_);
    tab_->label = ctrl->Label();
    tab_->build.startup_err.clear();
    tab_->build.ready = true;
  }
  // The old controller's change snapshot goes before the controller itself.
  host_.CloseWorkspaceChangeSnapshot(tab_->id);
  seen->Close();
  if (old_sink && old_sink != sink) old_sink->Retire();
  owners_.bindings.PersistTabSessionPath(tab_.get(), path_);
  return {};
}

Error TabAgentSettings::SetStudentMode(bool enabled) {
  if (!host_.RuntimeContext()) return {};
  auto tab = registry_.ActiveTab();
  if (!tab) return i18n::SayError(i18n::text::kErrNoActiveTab);
  return SetStudentModeForTab(tab->id, enabled);
}

Error TabAgentSettings::SetStudentModeForTab(std::string_view tab_id, bool enabled) {
  if (!host_.RuntimeContext()) return {};
  auto tab = registry_.TabByID(tab_id);
  if (!tab) return i18n::SayError(i18n::text::kErrTabNotFoundFmt, tab_id);
  return StudentModeSwitch(*this, std::move(tab), enabled).Run();
}

}  // namespace kestrune::desktop
