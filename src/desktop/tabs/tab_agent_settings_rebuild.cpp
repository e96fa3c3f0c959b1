// Changing a tab's model, reasoning effort or token mode. These are fixed when a
// controller is built, so the change builds a new controller that resumes the tab's
// transcript under a fresh system prompt. The new one is built, prepared and given
// the session's lease before anything of the tab changes; only then is it swapped in
// and the old one closed, so a failed build or lease leaves the tab working as it was.
// The tab's controller lock is held for writing throughout: no submission reaches
// the tab meanwhile, and two changes of one tab run one after the other.
#include <string>

#include "agent/store/session_list.h"
#include "base/format.h"
#include "base/strings.h"
#include "boot/build.h"
#include "boot/economy.h"
#include "config/effort.h"
#include "config/load.h"
#include "config/migrations.h"
#include "config/providers.h"
#include "control/controller.h"
#include "desktop/core/services.h"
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
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

enum class TabSetting { kModel, kEffort, kTokenMode };

namespace {

const char* subjectOf(TabSetting s) {
  switch (s) {
    case TabSetting::kModel:
      return "model";
    case TabSetting::kEffort:
      return "effort";
    case TabSetting::kTokenMode:
      return "token mode";
  }
  return "";
}

// The same, as the interface names it.
const i18n::Text& subjectTextOf(TabSetting s) {
  switch (s) {
    case TabSetting::kModel:
      return i18n::text::kBusySubjectModel;
    case TabSetting::kEffort:
      return i18n::text::kBusySubjectEffort;
    case TabSetting::kTokenMode:
      return i18n::text::kBusySubjectTokenMode;
  }
  return i18n::text::kBusySubjectSettings;
}

// What the new controller is built with and what the tab then stores.
struct NewSettings {
  std::string model;
  std::optional<std::string> effort;
  std::string token_mode;
};

// The tab's effort kept for a new provider when that provider accepts it.
std::optional<std::string> carriedEffort(const config::ProviderEntry& entry,
                                         const std::optional<std::string>& effort) {
  if (!effort) return std::nullopt;
  config::ProviderEntry e = entry;
  e.effort = *effort;
  auto level = config::NormalizeEffort(&e, config::EffortDisplay(&e));
  if (!level) return std::nullopt;
  return *level;
}

}  // namespace

class SettingsRebuild {
 public:
  SettingsRebuild(TabAgentSettings& settings, std::shared_ptr<WorkspaceTab> tab, std::string_view given_id,
                  TabSetting setting, std::string_view value)
      : settings_(settings),
        registry_(settings.registry_),
        owners_(settings.owners_),
        options_(settings.options_),
        host_(settings.host_),
        tab_(std::move(tab)),
        given_id_(given_id),
        setting_(setting),
        value_(value) {}

  Error Run();

 private:
  std::shared_ptr<control::SessionAPI> Ctrl() {
    auto lock = registry_.LockForReading();
    return tab_->ctrl;
  }
  bool Unchanged();
  Result<NewSettings> Resolve();
  Result<std::shared_ptr<control::Controller>> Build(const NewSettings& s,
                                                     const std::shared_ptr<TabEventSink>& sink);
  void Prepare(control::Controller& ctrl);
  // The tabs file takes the new settings first; when it cannot, nothing is swapped.
  Error Swap(const std::shared_ptr<control::Controller>& ctrl, const std::shared_ptr<TabEventSink>& sink,
             std::unique_ptr<agent::SessionLease>& lease, const NewSettings& s);

  TabAgentSettings& settings_;
  TabRegistry& registry_;
  const TabAgentSettings::Owners& owners_;
  const TabAgentSettings::Options& options_;
  TabRebuildHost& host_;
  std::shared_ptr<WorkspaceTab> tab_;
  std::string given_id_;
  TabSetting setting_;
  std::string value_;
  TabBuildFields f_;
  std::string path_;
};

bool SettingsRebuild::Unchanged() {
  auto lock = registry_.LockForReading();
  switch (setting_) {
    case TabSetting::kModel:
      return value_ == tab_->settings.model;
    case TabSetting::kEffort:
      return false;  // the level may mean something new for the provider now
    case TabSetting::kTokenMode:
      return NormalizeTokenMode(value_) == NormalizeTokenMode(tab_->settings.token_mode);
  }
  return false;
}

Result<NewSettings> SettingsRebuild::Resolve() {
  config::Config cfg = TRY(config::LoadForRoot(TabRootOrGlobal(f_.workspace_root)));
  NewSettings s{"", f_.effort, boot::NormalizeTokenMode(f_.token_mode)};
  switch (setting_) {
    case TabSetting::kModel: {
      auto entry = config::ResolveModel(cfg, value_);
      if (!entry) return Fail(i18n::SayError(i18n::text::kErrUnknownModelFmt, value_));
      std::set<std::string> access = config::detail::desktopProviderAccessMap(cfg);
      if (!access.empty() && !access.contains(strings::Trimmed(entry->name)))
        return Fail(
            i18n::SayError(i18n::text::kErrModelProviderNotAddedFmt, entry->model, entry->name));
      s.model = entry->name + "/" + entry->model;
      s.effort = carriedEffort(*entry, f_.effort);
      return s;
    }
    case TabSetting::kEffort: {
      config::ProviderEntry entry = TRY(settings_.CurrentProviderEntryForTab(tab_->id));
      s.model = entry.name + "/" + entry.model;
      s.effort = TRY(config::NormalizeEffort(&entry, value_));
      return s;
    }
    case TabSetting::kTokenMode: {
      std::string model = strings::Trimmed(f_.model);
      std::string ref = model.empty() ? cfg.default_model : model;
      config::NormalizeLegacyMimoCustomProvidersForRefs(cfg, {ref});
      config::ModelFallback pick = config::ResolveModelWithFallback(cfg, ref);
      if (!pick.found) return Fail(i18n::SayError(i18n::text::kErrUnknownModelFmt, ref));
      if (pick.fell_back && !model.empty())
        settings_.NoticeForTab(tab_->id,
                               i18n::SayF(i18n::text::kStartupModelGoneFmt, model, pick.ref));
      s.model = pick.ref;
      s.token_mode = boot::NormalizeTokenMode(value_);
      return s;
    }
  }
  return s;
}

Result<std::shared_ptr<control::Controller>> SettingsRebuild::Build(
    const NewSettings& s, const std::shared_ptr<TabEventSink>& sink) {
  const std::string root = TabRootOrGlobal(f_.workspace_root);
  config::Config cfg = TRY(config::LoadForRoot(root));
  TabBootChoice choice{s.model, s.effort, s.token_mode, root, owners_.sessions.DesktopSessionDir(root),
                       f_.student_mode};
  Context ctx = host_.RuntimeContext().value_or(Context::Background());
  return host_.Reaped(
      TRY(boot::Build(ctx, owners_.builds.TabBootOptions(tab_, choice, cfg.notifications, sink))));
}

void SettingsRebuild::Prepare(control::Controller& ctrl) {
  owners_.builds.BindControllerDisplayRecorder(&ctrl);
  PrepareTabController(host_.TabBuildSeams(), *tab_, ctrl, f_);
}

Error SettingsRebuild::Swap(const std::shared_ptr<control::Controller>& ctrl,
                            const std::shared_ptr<TabEventSink>& sink,
                            std::unique_ptr<agent::SessionLease>& lease, const NewSettings& s) {
  std::shared_ptr<control::SessionAPI> old;
  std::shared_ptr<TabEventSink> old_sink;
  const std::string new_path = ctrl->SessionPath();
  {
    auto lock = registry_.LockForWriting();
    if (!registry_.TabGoneLocked(*tab_)) {
      DesktopTabEntry entry = TabEntryFromTab(*tab_);
      entry.session_path = new_path.empty() ? tab_->session_path : new_path;
      entry.model = s.model;
      entry.effort = s.effort;
      entry.token_mode = boot::NormalizeTokenMode(s.token_mode) == "economy" ? "economy" : "";
      if (Error err =
              owners_.tabs_file.SaveTabsWriteStrict(host_.CollectTabsLocked(tab_->id, &entry)))
        return err;
    }
    old = std::exchange(tab_->ctrl, ctrl);
    old_sink = tab_->sink;
    AdoptEventSink(tab_.get(), sink, path_);
    owners_.builds.CommitPreparedSessionLease(tab_, lease);
    tab_->settings.model = s.model;
    tab_->settings.effort = s.effort;
    tab_->settings.token_mode = s.token_mode;
    tab_->label = ctrl->Label();
    // A working controller replaces whatever the last build left behind.
    tab_->build.ready = true;
    tab_->build.startup_err.clear();
  }
  // After the swap, so that the session's meta carries the settings now in force.
  owners_.bindings.PersistTabSessionPath(tab_.get(), path_);
  host_.CloseWorkspaceChangeSnapshot(tab_->id);
  if (old) old->Close();
  if (old_sink && old_sink != sink) old_sink->Retire();
  // The tab has a new controller, as after a rebuild for the configuration: views that
  // read from the old one (the changes list's snapshot, the review's turn, the status
  // row) read again, whether the page, a command or another window asked for it.
  host_.EmitReady(tab_->id);
  return {};
}

Error SettingsRebuild::Run() {
  std::unique_lock hold(tab_->controller_mu);
  {
    auto lock = registry_.LockForReading();
    if (registry_.TabGoneLocked(*tab_)) return i18n::SayError(i18n::text::kErrTabNotFoundFmt, given_id_);
  }
  if (Unchanged()) return {};
  if (ControllerHasActiveRuntimeWork(Ctrl().get()))
    return RebuildControllerActiveWorkError(subjectTextOf(setting_));
  if (auto repaired = owners_.builds.EnsureTabControllerWorkspace(
          tab_, TabControllerBuilds::ControllerHold::kWrite);
      !repaired)
    return repaired.error();
  path_ = owners_.bindings.ReconciledSessionPathForTab(tab_.get());
  {
    auto lock = registry_.LockForReading();
    f_ = TabBuildFieldsOf(*tab_);
  }
  NewSettings s = TRY(Resolve());

  std::vector<provider::Message> history;
  if (auto old = Ctrl()) {
    if (path_.empty()) path_ = old->SessionPath();
    const std::string before = old->SessionPath();
    if (Error err = owners_.snapshots.SnapshotTabForActionLocked(
            *tab_, std::string("changing ") + subjectOf(setting_)))
      return err;
    // A snapshot that found the file rewritten by another writer saved this
    // transcript as a recovery branch: the new controller goes on there, never over
    // the other writer's file.
    if (std::string now = old->SessionPath(); !now.empty() && now != before) path_ = now;
    history = old->History();
  }
  auto sink = TabEventSink::Replacement(tab_->id, path_, &owners_.route, options_.window());
  auto built = Build(s, sink);
  if (!built) {
    sink->Retire();
    return built.error();
  }
  std::shared_ptr<control::Controller> ctrl = *built;
  Prepare(*ctrl);
  if (path_.empty() && !ctrl->SessionDir().empty())
    path_ = agent::NewSessionPath(ctrl->SessionDir(), ctrl->Label());
  auto lease = owners_.builds.PrepareSessionLease(tab_, path_, nullptr);
  if (!lease) {
    ctrl->Close();
    sink->Retire();
    return lease.error();
  }
  ResumeWithFreshSystemPrompt(ctrl.get(), history, path_);
  if (Error err = Swap(ctrl, sink, *lease, s)) {
    ctrl->Close();
    sink->Retire();
    TabControllerBuilds::ReleasePreparedSessionLease(*lease);
    return err;
  }
  return {};
}

namespace {

bool blankID(std::string_view id) {
  return strings::TrimSpace(id).empty();
}

Error tabNotFound(std::string_view id) {
  return i18n::SayError(i18n::text::kErrTabNotFoundFmt, id);
}

}  // namespace

Error TabAgentSettings::SetModelForTab(std::string_view tab_id, std::string_view ref) {
  if (!host_.RuntimeContext() || blankID(ref)) return {};
  auto tab = registry_.TabByID(tab_id);
  if (!tab) return blankID(tab_id) ? Error() : tabNotFound(tab_id);
  return SettingsRebuild(*this, tab, tab_id, TabSetting::kModel, ref).Run();
}

Error TabAgentSettings::SetEffortForTab(std::string_view tab_id, std::string_view level) {
  auto tab = registry_.TabByID(tab_id);
  if (!tab) return blankID(tab_id) ? SetEffortWithoutTab(level) : tabNotFound(tab_id);
  return SettingsRebuild(*this, tab, tab_id, TabSetting::kEffort, level).Run();
}

Error TabAgentSettings::SetTokenModeForTab(std::string_view tab_id, std::string_view mode) {
  auto tab = registry_.TabByID(tab_id);
  if (!tab) return blankID(tab_id) ? Error() : tabNotFound(tab_id);
  return SettingsRebuild(*this, tab, tab_id, TabSetting::kTokenMode, mode).Run();
}

}  // namespace kestrune::desktop
