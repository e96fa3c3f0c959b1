/*
 * Settles what a tab's controller build starts from, then registers and launches the build. Free
 * functions choose the model, word the notice about it and find the pinned session; the members
 * below them keep the runtime context, record failures, remove tabs and start builds. A build
 * registers its generation and cancel function under the registry's write lock, and removal marks
 * the tab under that same lock. So a build either sees the mark and stops, or has left a cancel
 * function for the removal to call.
 */
#include "desktop/tabs/tab_build.h"

#include <unistd.h>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "base/format.h"
#include "base/strings.h"
#include "boot/build.h"
#include "boot/economy.h"
#include "config/load.h"
#include "config/migrations.h"
#include "config/providers.h"
#include "control/controller.h"
#include "desktop/core/app_events.h"
#include "desktop/core/crash_guard.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/controller_moves.h"
#include "desktop/tabs/provider_access.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab_build_steps.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_registry_tasks.h"
#include "desktop/tabs/tab_runtimes.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {
bool DesktopModelUsable(const config::Config& cfg, std::string_view ref) {
  auto entry = config::ResolveModel(cfg, ref);
  return entry && entry->Configured();
}

// With bare/m lacking its key and a usable default loop/m, the result is loop/m, fell_back, with
// "bare" as the unusable provider. If bare/m is also the default, the reference stays bare/m and
// the provider is still named.
StartupModel ResolveDesktopStartupModel(const config::Config& cfg, std::string_view tab_model) {
  config::ModelFallback pick = config::ResolveModelWithFallback(cfg, tab_model);
  if (pick.found) {
    auto entry = config::ResolveModel(cfg, pick.ref);
    // A pick that does not resolve is returned as it is; past this line entry is set, so its name
    // can be read.
    if (!entry || entry->Configured()) return {pick.ref, pick.fell_back, true, ""};
    // The fallbacks with no reference of the tab's: the default model when it can be
    // used, else the first provider that can.
    config::ModelFallback usable = config::ResolveModelWithFallback(cfg, "");
    // The second fallback may land on the same model or on another one without a key, so both are
    // ruled out before a switch is reported.
    if (usable.found && usable.ref != pick.ref && DesktopModelUsable(cfg, usable.ref))
      return {usable.ref, true, true, entry->name};
    return {pick.ref, pick.fell_back, true, entry->name};
  }
  // The reference is rebuilt from the resolved entry, so it has the provider/model form however
  // the default was written.
  if (auto entry = config::ResolveModel(cfg, cfg.default_model))
    return {entry->name + "/" + entry->model, true, true, ""};
  return {};
}

// An unusable provider takes precedence, with fell_back choosing between "switched" and "add the
// key". A plain fallback is told only when the tab named a model and it differs: gone/x to loop/m
// gives a notice, an empty model gives none.
std::string StartupModelNotice(const StartupModel& start, std::string_view model, bool own_model) {
  if (!start.unusable_provider.empty()) {
    if (start.fell_back)
      return i18n::SayF(i18n::text::kStartupModelNoKeySwitchedFmt, model, start.unusable_provider, start.ref);
    return i18n::SayF(i18n::text::kStartupModelNoKeyFmt, start.ref, start.unusable_provider);
  }
  if (start.fell_back && own_model && start.ref != model)
    return i18n::SayF(i18n::text::kStartupModelGoneFmt, model, start.ref);
  return "";
}

namespace {
agent::SessionPtr withMessages(agent::SessionPtr s) {
  return s && s->HasContent() ? s : nullptr;
}
}  // namespace

std::optional<TabSessionChoice> TabBuildPinnedSession(const std::string& dir, const std::string& saved,
                                                      const LoadedTabSession* loaded, Error* unreadable) {
  auto pinned = PinnedTabSessionPath(dir, saved);
  if (!pinned) {
    // A folder at the saved path gives no pinned path, so it is looked for separately to give the
    // caller a reason.
    if (auto folder = PinnedTabSessionFolder(dir, saved); folder && unreadable != nullptr)
      *unreadable = i18n::SayError(i18n::text::kSessionFileIsAFolderFmt, *folder);
    return std::nullopt;
  }
  // Comes before the preloaded session is considered, so a session awaiting clean-up is not taken
  // up again even when it is already in memory.
  if (agent::IsCleanupPending(*pinned)) return std::nullopt;
  if (loaded && loaded->Matches(*pinned))
    return TabSessionChoice{*pinned, withMessages(loaded->session), true};
  auto session = agent::LoadSession(*pinned);
  if (!session) {
    // Only a failed load asks whether the file exists: a missing one keeps its path for a new
    // session, while an unreadable one is not bound at all.
    if (::access(pinned->c_str(), F_OK) != 0) return TabSessionChoice{*pinned, nullptr, false};
    if (unreadable != nullptr) *unreadable = session.error();
    return std::nullopt;
  }
  return TabSessionChoice{*pinned, withMessages(*session), true};
}

// The values are positional and many are strings, so a swapped pair would still compile; keep the
// order of the struct's fields.
TabBuildFields TabBuildFieldsOf(const WorkspaceTab& tab) {
  return TabBuildFields{tab.place.workspace_root, tab.session_path,
                        tab.place.topic_id,       tab.settings.model,
                        tab.settings.effort,      tab.settings.token_mode,
                        tab.settings.mode,        tab.settings.tool_approval_mode,
                        tab.settings.goal,        tab.settings.student_mode,
                        tab.place.scope};
}

std::string TabBuildChosenModel(config::Config& cfg, const TabBuildFields& tab,
                                const std::string& session_dir) {
  std::string model = strings::Trimmed(tab.model);
  auto pinned = PinnedTabSessionPath(session_dir, tab.session_path);
  if (pinned && !agent::IsCleanupPending(*pinned)) {
    if (auto recorded = agent::LoadSessionModel(*pinned); recorded && !recorded->empty()) {
      // Must precede ResolveModel, which may need the providers this adds to cfg.
      config::NormalizeLegacyMimoCustomProvidersForRefs(cfg, {*recorded});
      // A session recorded on a provider that is no longer added (its access taken
      // away) stays on the tab's model: the tab was moved off that provider.
      auto entry = config::ResolveModel(cfg, *recorded);
      if (entry && ModelProviderAccessAllowed(cfg, entry->name)) model = *recorded;
    }
  }
  if (model.empty()) model = cfg.default_model;
  // Repeated because the final model may be the tab's own or the default, which the call above did
  // not cover.
  config::NormalizeLegacyMimoCustomProvidersForRefs(cfg, {model});
  return model;
}

// ---- the App's part ----

AppTabHost::AppTabHost(TabRegistry& registry, TabSeams seams, Options options)
    : registry_(registry),
      options_(std::move(options)),
      seams_(std::move(seams)),
      reaper_(std::make_shared<Reaper>()) {}

void AppTabHost::SetRuntimeContext(Context ctx) {
  std::lock_guard lock(ctx_mu_);
  ctx_ = std::move(ctx);
}

void AppTabHost::StartRuntimeContext(CancelableContext runtime) {
  {
    // The cancel function is stored before the context can be read, and the block ends first
    // because SetRuntimeContext locks ctx_mu_ itself.
    std::lock_guard lock(ctx_mu_);
    cancel_ = runtime.cancel;
  }
  SetRuntimeContext(runtime.ctx);
}

std::optional<Context> AppTabHost::RuntimeContext() {
  std::lock_guard lock(ctx_mu_);
  return ctx_;
}

// Gives the controller a second shared owner whose deleter drops the first. When the last
// reference goes inside an active ControllerThreadScope, the destruction is handed to the reaper;
// elsewhere it happens in place. The deleter shares the reaper, which therefore outlives this host
// if need be.
std::shared_ptr<control::Controller> AppTabHost::Reaped(std::shared_ptr<control::Controller> built) {
  if (!built) return built;
  control::Controller* raw = built.get();
  return std::shared_ptr<control::Controller>(
      raw, [owner = std::move(built), reaper = reaper_](control::Controller*) mutable {
        if (!ControllerThreadScope::Active()) return owner.reset();
        reaper->Release([owner = std::move(owner)]() mutable { owner.reset(); });
      });
}

void AppTabHost::CloseReaper() {
  reaper_->Close();
}

void AppTabHost::EndRuntimeContext() {
  CancelFunc cancel;
  {
    std::lock_guard lock(ctx_mu_);
    // Taken out under the lock and called after it, so a second call does nothing. ctx_ stays set,
    // and later builds get the cancelled context as their parent.
    cancel = std::exchange(cancel_, nullptr);
  }
  if (cancel) cancel();
}

void AppTabHost::EmitReady(const std::string& tab_id) {
  if (seams_.ready) return seams_.ready(tab_id);
  options_.events().EmitReady(options_.window(), std::string_view(tab_id));
}

void AppTabHost::ReleaseTabSharedHostLocked(WorkspaceTab& tab) {
  // Emptying the key first makes a repeated call harmless: the tab's one reference is released
  // once.
  std::string key = std::exchange(tab.shared_host_key, "");
  if (!key.empty()) options_.shared_hosts().ReleaseSharedHost(key);
}

// The failure of a build step shown on the tab; false when the tab is gone.
bool AppTabHost::BuildFailedLocked(WorkspaceTab& tab, const Error& err) {
  if (registry_.TabGoneLocked(tab)) return false;
  // The tab shows it: the system's and the decoder's causes (a file that cannot be
  // read, a value of the wrong type in a file the person wrote) in the interface's language.
  tab.build.startup_err = i18n::SaidCause(err);
  // Ready means that the build has ended, not that a controller exists.
  tab.build.ready = true;
  ReleaseTabSharedHostLocked(tab);
  ReleaseSessionLease(tab);
  return true;
}

void RuntimeRemovalSteps::MarkTabRemoved(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return;
  CancelFunc cancel;
  {
    auto lock = registry_.LockForWriting();
    tab->removed = true;
    cancel = std::exchange(tab->build.cancel, nullptr);
    // Another tab object may hold this id by now; the order and the active id change only when
    // this very tab was registered.
    if (registry_.EraseTabIfSameLocked(tab->id, tab)) {
      registry_.RemoveFromOrderLocked(tab->id);
      if (registry_.active_id() == tab->id) registry_.SetActiveIDLocked("");
    }
  }
  // Runs outside the registry lock, so whatever the cancellation wakes can take it.
  if (cancel) cancel();
}

// ---- the builds ----

TabControllerBuilds::TabControllerBuilds(TabRegistry& registry, TabRebuildHost& host, TabControllerSink& sink,
                                         Owners owners, Options options)
    : registry_(registry),
      host_(host),
      sink_(sink),
      owners_(std::move(owners)),
      options_(std::move(options)),
      moves_(std::make_shared<ControllerMoves>(options_.go)) {}

void TabControllerBuilds::StartTabControllerBuild(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return;
  const TabSeams& seams = host_.TabBuildSeams();
  if (seams.install_overview_hooks)
    seams.install_overview_hooks(*tab);
  else
    InstallOverviewHooks(*tab);
  std::optional<Context> parent = host_.RuntimeContext();
  CancelableContext build = WithCancel(parent.value_or(Context::Background()));
  uint64_t generation;
  {
    auto lock = registry_.LockForWriting();
    // The tab may have been closed since the caller got it; nothing is registered then, and the
    // fresh context is cancelled after unlocking.
    if (!registry_.tabs().contains(tab->id) || tab->removed) {
      lock.unlock();
      build.cancel();
      return;
    }
    // A later build raises the number, so an earlier one that finishes can tell that
    // tab->build.cancel is no longer its own.
    generation = ++tab->build.generation;
    tab->build.cancel = build.cancel;
  }
  // Without a runtime context the build runs here and the caller waits for it.
  if (!parent) return BuildTabControllerWithContext(tab, nullptr, build.ctx, generation, build.cancel);
  options_.go("buildTabController", [this, tab, build, generation] {
    BuildTabControllerWithContext(tab, nullptr, build.ctx, generation, build.cancel);
  });
}

void TabControllerBuilds::BuildTabController(const std::shared_ptr<WorkspaceTab>& tab) {
  // Unlike StartTabControllerBuild, this registers no generation or cancel function and installs
  // no overview hooks.
  RecoverToPending("buildTabController", [&] {
    BuildTabControllerWithContext(tab, nullptr, host_.RuntimeContext().value_or(Context::Background()), 0,
                                  nullptr);
  });
}

}  // namespace kestrune::desktop
