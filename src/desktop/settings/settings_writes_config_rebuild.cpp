// The rebuild of the active tab after a settings change that its running session
// must see. The old controller is saved and closed first, so the conversation is
// carried over whole; the new one is built with the same options as the tab's first
// build and goes on with that conversation, under the system prompt it composed, in
// the same session file. A build or lease that fails leaves the tab as a failed first
// build leaves it: no controller, its start-up error shown and "agent:ready"
// announced, so nothing can be submitted to the closed one. A key the onboarding
// connected rebuilds the active tab in the same way (RebuildActiveTabForKey, in
// tabs/tab_controller_builds_repair.cpp).
//
// Locks: the tab's controller lock for writing throughout (after the settings write
// lock the caller may hold), the App lock only for the checks and the swap.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "agent/store/session_list.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "boot/build.h"
#include "boot/economy.h"
#include "config/load.h"
#include "config/providers.h"
#include "control/controller.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/services.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/fresh_system_prompt.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_build.h"
#include "desktop/tabs/tab_build_steps.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tab_snapshots.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

class ConfigRebuild {
 public:
  ConfigRebuild(SettingsWrites& writes, std::shared_ptr<WorkspaceTab> tab)
      : registry_(writes.registry_),
        owners_(writes.owners_),
        options_(writes.options_),
        host_(writes.host_),
        tab_(std::move(tab)) {}

  Error Run();

 private:
  std::shared_ptr<control::SessionAPI> Ctrl() {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    return tab_->ctrl;
  }
  // Saves and closes the old controller, keeping its conversation; a failed save
  // leaves it in place.
  Error RetireOld();
  std::string SettleModel(const Result<config::Config>& cfg);
  Result<std::shared_ptr<control::Controller>> Build(const Result<config::Config>& cfg, const std::string& model,
                                                     const std::shared_ptr<TabEventSink>& sink);
  // The tab without a controller, showing err; announced unless the tab is gone.
  Error Failed(const Error& err, const std::shared_ptr<TabEventSink>& sink);
  void Swap(const std::shared_ptr<control::Controller>& ctrl, const std::shared_ptr<TabEventSink>& sink,
            const std::string& model);

  TabRegistry& registry_;
  const SettingsWrites::Owners& owners_;
  const SettingsWrites::Options& options_;
  TabRebuildHost& host_;
  std::shared_ptr<WorkspaceTab> tab_;
  TabBuildFields f_;
  std::string path_;
  std::vector<provider::Message> history_;
  std::shared_ptr<TabEventSink> old_sink_;
};

Error ConfigRebuild::RetireOld() {
  std::shared_ptr<control::SessionAPI> old = Ctrl();
  if (!old) return {};
  if (path_.empty()) path_ = old->SessionPath();
  const std::string before = old->SessionPath();
  TRY(owners_.snapshots.SnapshotTabForActionLocked(*tab_, "rebuilding settings"));
  // A save that found the file rewritten by another writer kept this conversation
  // as a recovery branch: the new controller goes on there.
  if (std::string now = old->SessionPath(); !now.empty() && now != before) path_ = now;
  history_ = old->History();
  host_.CloseWorkspaceChangeSnapshot(tab_->id);
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    if (tab_->ctrl == old) tab_->ctrl = nullptr;
  }
  old->Close();
  return {};
}

std::string ConfigRebuild::SettleModel(const Result<config::Config>& cfg) {
  const std::string model = f_.model;
  if (!cfg) return model;
  StartupModel pick = ResolveDesktopStartupModel(*cfg, model);
  if (!pick.found) return model;
  if (std::string notice = StartupModelNotice(pick, model, !strings::TrimSpace(model).empty()); !notice.empty())
    owners_.tab_agent_settings.NoticeForTab(tab_->id, notice);
  return pick.ref;
}

Result<std::shared_ptr<control::Controller>> ConfigRebuild::Build(const Result<config::Config>& cfg,
                                                                  const std::string& model,
                                                                  const std::shared_ptr<TabEventSink>& sink) {
  const std::string root = TabRootOrGlobal(f_.workspace_root);
  TabBootChoice choice{model, f_.effort, f_.token_mode, root, owners_.sessions.DesktopSessionDir(root),
                       f_.student_mode};
  boot::Options o = owners_.builds.TabBootOptions(
      tab_, choice, cfg ? cfg->notifications : config::Default().notifications, sink);
  Context ctx = host_.RuntimeContext().value_or(Context::Background());
  return host_.Reaped(TRY(boot::Build(ctx, std::move(o))));
}

Error ConfigRebuild::Failed(const Error& err, const std::shared_ptr<TabEventSink>& sink) {
  sink->Retire();
  if (old_sink_ && old_sink_ != sink) old_sink_->Retire();
  bool shown;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    tab_->ctrl = nullptr;
    shown = host_.BuildFailedLocked(*tab_, err);
    if (!shown) host_.ReleaseTabSessionLeaseLocked(*tab_);
  }
  if (shown) host_.EmitReady(tab_->id);
  return err;
}

void ConfigRebuild::Swap(const std::shared_ptr<control::Controller>& ctrl,
                         const std::shared_ptr<TabEventSink>& sink, const std::string& model) {
  Error unsaved;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    tab_->ctrl = ctrl;
    AdoptEventSink(tab_.get(), sink, path_);
    tab_->settings.model = model;
    tab_->label = ctrl->Label();
    tab_->build.startup_err.clear();
    tab_->build.ready = true;
    unsaved = host_.SaveTabsLocked();
  }
  host_.NoteTabsKeptInMemory(tab_.get(), unsaved);
  if (old_sink_ && old_sink_ != sink) old_sink_->Retire();
  host_.EmitReady(tab_->id);
}

Error ConfigRebuild::Run() {
  LockRankGuard controller_rank(LockRank::kTabController);
  std::unique_lock hold(tab_->controller_mu);
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    if (registry_.TabGoneLocked(*tab_)) return Error::New("settings rebuild became stale because the tab was closed");
  }
  if (ControllerHasActiveRuntimeWork(Ctrl().get())) return RebuildControllerActiveWorkError(i18n::text::kBusySubjectSettings);
  if (auto repaired = owners_.builds.EnsureTabControllerWorkspace(
          tab_, TabControllerBuilds::ControllerHold::kWrite);
      !repaired)
    return repaired.error();
  path_ = owners_.bindings.ReconciledSessionPathForTab(tab_.get());
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    f_ = TabBuildFieldsOf(*tab_);
    old_sink_ = tab_->sink;
  }
  TRY(RetireOld());

  auto cfg = config::LoadForRoot(TabRootOrGlobal(f_.workspace_root));
  const std::string model = SettleModel(cfg);
  auto sink = TabEventSink::Replacement(tab_->id, path_, &owners_.route, options_.window());
  auto built = Build(cfg, model, sink);
  if (!built) return Failed(built.error(), sink);
  std::shared_ptr<control::Controller> ctrl = *built;
  owners_.builds.BindControllerDisplayRecorder(ctrl.get());
  PrepareTabController(host_.TabBuildSeams(), *tab_, *ctrl, f_);
  if (path_.empty() && !ctrl->SessionDir().empty()) path_ = agent::NewSessionPath(ctrl->SessionDir(), ctrl->Label());
  if (Error err = owners_.builds.EnsureSessionLease(tab_, path_)) {
    ctrl->Close();
    return Failed(err, sink);
  }
  if (!history_.empty()) {
    ctrl->Resume(agent::CloneWithMessages(agent::NewSession("").get(),
                                          WithFreshSystemPrompt(history_, SystemPromptFrom(ctrl->History()))),
                 path_);
  } else if (!path_.empty()) {
    ctrl->SetSessionPath(path_);
  }
  owners_.bindings.PersistTabSessionPath(tab_.get(), path_);
  Swap(ctrl, sink, model);
  return {};
}

Error SettingsWrites::Rebuild() {
  if (options_.window() == nullptr) return {};
  auto tab = registry_.ActiveTab();
  if (!tab) return Error::New("no active tab");
  return ConfigRebuild(*this, std::move(tab)).Run();
}

}  // namespace kestrune::desktop
