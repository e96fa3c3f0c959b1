// The steps of one controller build. Each check that finds the tab gone stops the
// build after giving back what it took; the App lock is held only for those checks
// and the field updates, never across the configuration load, Build or file reads.
#include <unistd.h>

#include "agent/store/session_list.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "boot/build.h"
#include "boot/economy.h"
#include "config/load.h"
#include "control/controller.h"
#include "desktop/core/app_events.h"
#include "desktop/core/services.h"
#include "desktop/tabs/controller_moves.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/fresh_system_prompt.h"
#include "desktop/tabs/reject_hunk_authorities.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab_build_steps.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controller_sink.h"
#include "desktop/tabs/tab_notices.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/tabs/telemetry_retry.h"
#include "event/event.h"
#include "i18n/shown.h"
#include "provenance/reject_service.h"

namespace kestrune::desktop {

class TabBuild {
 public:
  // generation: the tab's build generation this build runs as (0: not checked).
  TabBuild(TabControllerBuilds& builds, std::shared_ptr<WorkspaceTab> tab, const LoadedTabSession* loaded,
           const Context& ctx, uint64_t generation = 0)
      : builds_(builds),
        registry_(builds.registry_),
        owners_(builds.owners_),
        options_(builds.options_),
        host_(builds.host_),
        tab_(std::move(tab)),
        loaded_(loaded),
        ctx_(ctx),
        generation_(generation) {}

  // Whether the build succeeded; announce tells whether "agent:ready" is due.
  bool Run(bool* announce);

 private:
  bool Gone() {
    auto lock = registry_.LockForReading();
    return registry_.TabGoneLocked(*tab_);
  }
  // Whether a newer build of the tab was started; the caller holds the App lock.
  bool SupersededLocked() const { return generation_ != 0 && tab_->build.generation != generation_; }
  // A failure shown on the tab; false when the tab was gone or a newer build owns it.
  bool Failed(const Error& err) {
    auto lock = registry_.LockForWriting();
    if (SupersededLocked()) return false;
    return host_.BuildFailedLocked(*tab_, err);
  }
  // Gives back the reference of the key this build took; the tab's key stays when
  // a newer build has set it.
  void ReleaseHost() {
    auto lock = registry_.LockForWriting();
    if (tab_->shared_host_key == key_ && !SupersededLocked()) tab_->shared_host_key.clear();
    lock.unlock();
    owners_.shared_hosts.ReleaseSharedHost(key_);
  }
  void Drop(const std::shared_ptr<control::Controller>& ctrl) {
    ctrl->Close();
    ReleaseHost();
  }

  void ListProjectOfTab() {
    std::string root;
    {
      auto lock = registry_.LockForReading();
      if (strings::TrimSpace(tab_->place.scope) == "project")
        root = NormalizeProjectRoot(tab_->place.workspace_root);
    }
    if (!root.empty()) owners_.sessions->AddProject(root);
  }
  // The root's session directory, or the one that holds the newest session of the
  // tab's topic for its scope and root.
  std::string SessionDir(const std::string& root);
  std::optional<StartupModel> SettleModel(config::Config& cfg, const std::string& session_dir);
  boot::Options Options(const config::Config& cfg, const std::string& root, const std::string& session_dir,
                        const std::string& model);
  void Prepare(control::Controller& ctrl);
  // The session steps; false when the build ends without the controller.
  bool BindSession(const std::shared_ptr<control::Controller>& ctrl, bool* announce);

  TabControllerBuilds& builds_;
  TabRegistry& registry_;
  const TabControllerBuilds::Owners& owners_;
  Error unreadable_;
  const TabControllerBuilds::Options& options_;
  TabRebuildHost& host_;
  std::shared_ptr<WorkspaceTab> tab_;
  const LoadedTabSession* loaded_;
  Context ctx_;
  uint64_t generation_;
  TabBuildFields f_;
  std::string key_;
};

std::string TabBuild::SessionDir(const std::string& root) {
  SessionsService& sessions = *owners_.sessions;
  const std::string topic(strings::TrimSpace(f_.topic_id));
  if (!topic.empty()) {
    SessionBindings::TopicSessionFound found =
        owners_.bindings.FindTopicSessionForTargetByContent(f_.scope, f_.workspace_root, topic,
                                                                          false);
    if (!found.dir.empty()) return found.dir;
  }
  return sessions.DesktopSessionDir(root);
}

std::optional<StartupModel> TabBuild::SettleModel(config::Config& cfg, const std::string& session_dir) {
  std::string own = std::string(strings::TrimSpace(f_.model));
  std::string model = TabBuildChosenModel(cfg, f_, session_dir);
  StartupModel start = ResolveDesktopStartupModel(cfg, model);
  if (!start.found) start = StartupModel{model, false, false, ""};
  if (std::string notice = StartupModelNotice(start, model, !own.empty()); !notice.empty())
    owners_.snapshots.TabNotice(*tab_, event::Level::kInfo, notice);
  Error unsaved;
  {
    auto lock = registry_.LockForWriting();
    if (registry_.TabGoneLocked(*tab_)) return std::nullopt;
    tab_->settings.model = start.ref;
    tab_->label = start.ref;
    unsaved = host_.SaveTabsLocked();
  }
  host_.NoteTabsKeptInMemory(tab_.get(), unsaved);
  return start;
}

boot::Options TabBuild::Options(const config::Config& cfg, const std::string& root,
                                const std::string& session_dir, const std::string& model) {
  event::SinkPtr sink;
  {
    auto lock = registry_.LockForReading();
    sink = tab_->sink;
  }
  TabBootChoice choice{model, f_.effort, f_.token_mode, root, session_dir, f_.student_mode};
  return builds_.TabBootOptions(tab_, choice, cfg.notifications, std::move(sink));
}

void TabBuild::Prepare(control::Controller& ctrl) {
  builds_.BindControllerDisplayRecorder(&ctrl);
  PrepareTabController(host_.TabBuildSeams(), *tab_, ctrl, f_);
}

bool TabBuild::BindSession(const std::shared_ptr<control::Controller>& ctrl, bool* announce) {
  const std::string dir = ctrl->SessionDir();
  if (dir.empty()) return true;
  TabSessionChoice choice;
  Error unreadable;
  if (auto pinned = TabBuildPinnedSession(dir, f_.session_path, loaded_, &unreadable)) choice = *pinned;
  if (choice.path.empty()) choice.path = agent::NewSessionPath(dir, ctrl->Label());
  const TabSeams& seams = host_.TabBuildSeams();
  const bool attached =
      seams.attach_existing_runtime
          ? seams.attach_existing_runtime(*tab_, choice.path)
          : owners_.detached.AttachExistingSessionRuntime(tab_, choice.path, options_.window());
  if (attached) {
    ctrl->Close();
    owners_.shared_hosts.ReleaseSharedHost(key_);  // the adopted runtime's key stays on the tab
    return false;
  }
  // A detached runtime of this session that finished its work between the attach above
  // and now is leaving the map before it lets go of the lease: wait for it, else the
  // tab would be refused its own session as held by another runtime.
  owners_.detached.WaitForEndingRuntime(choice.path);
  // A retry owner still writing this session's usage record holds its lease: the
  // tab takes both back rather than being locked out until the disk recovers.
  owners_.telemetry_retries.TakeBackTelemetryRetryOwner(tab_, choice.path);
  if (Error err = builds_.EnsureSessionLease(tab_, choice.path)) {
    auto lock = registry_.LockForWriting();
    *announce = host_.BuildFailedLocked(*tab_, err);
    bool gone = !*announce;
    lock.unlock();
    ctrl->Close();
    if (gone) ReleaseHost();
    return false;
  }
  if (choice.resume)
    ctrl->Resume(SessionWithFreshSystemPrompt(choice.resume, SystemPromptFrom(ctrl->History())), choice.path);
  else
    ctrl->SetSessionPath(choice.path);
  if (seams.adopt_event_sink)
    seams.adopt_event_sink(*tab_, choice.path);
  else
    builds_.AdoptTabSessionIdentity(*tab_, choice.path);
  if (seams.persist_session_path)
    seams.persist_session_path(*tab_, choice.path);
  else
    owners_.bindings.PersistTabSessionPath(tab_.get(), choice.path);
  if (!strings::TrimSpace(f_.topic_id).empty() &&
      (seams.index_topic ? seams.index_topic(*tab_) : builds_.IndexTabTopic(*tab_)))
    owners_.events.EmitProjectTreeChanged();
  if (seams.init_telemetry)
    seams.init_telemetry(*tab_, choice.path, choice.existed);
  else
    builds_.sink_.BeginTabTelemetryFor(tab_, choice.path, choice.existed);
  unreadable_ = std::move(unreadable);
  return true;
}

bool TabBuild::Run(bool* announce) {
  *announce = false;
  if (Gone()) return false;
  // A project tab's root is a listed project, as opening it made it, so that its
  // session directory is the project's even where the list lost it; then the tab may
  // move to the scope, root and topic its session file records.
  ListProjectOfTab();
  if (const TabSeams& seams = host_.TabBuildSeams(); seams.reconcile_pinned_session)
    seams.reconcile_pinned_session(*tab_);
  else
    owners_.bindings.ReconcileTabWithPinnedSessionMeta(tab_.get());
  {
    auto lock = registry_.LockForReading();
    f_ = TabBuildFieldsOf(*tab_);
  }
  std::string root = TabRootOrGlobal(f_.workspace_root);
  auto cfg = config::LoadForRoot(root);
  if (!cfg) return (*announce = Failed(cfg.error()), false);
  if (Gone()) return false;
  const std::string session_dir = SessionDir(root);
  auto model = SettleModel(*cfg, session_dir);
  if (!model) return false;

  key_ = SharedHostKeyForRoot(f_.workspace_root);
  owners_.shared_hosts.AcquireSharedHost(key_);
  {
    auto lock = registry_.LockForWriting();
    tab_->shared_host_key = key_;
  }
  auto built = boot::Build(ctx_, Options(*cfg, root, session_dir, model->ref));
  if (!built) {
    auto lock = registry_.LockForWriting();
    *announce = !SupersededLocked() && host_.BuildFailedLocked(*tab_, built.error());
    if (!*announce) {
      lock.unlock();
      ReleaseHost();
    }
    return false;
  }
  std::shared_ptr<control::Controller> ctrl = host_.Reaped(*built);
  if (Gone()) return (Drop(ctrl), false);
  Prepare(*ctrl);
  if (!BindSession(ctrl, announce)) return (*announce = *announce || !Gone(), false);

  auto lock = registry_.LockForWriting();
  if (registry_.TabGoneLocked(*tab_)) {
    host_.ReleaseTabSessionLeaseLocked(*tab_);
    lock.unlock();
    Drop(ctrl);
    return false;
  }
  // A newer build of the tab (one started after its student mode changed) owns the
  // tab's lease and host key now: this one gives back only its own reference.
  if (SupersededLocked()) {
    lock.unlock();
    ctrl->Close();
    owners_.shared_hosts.ReleaseSharedHost(key_);
    return false;
  }
  tab_->ctrl = ctrl;
  tab_->label = ctrl->Label();
  tab_->build.ready = true;
  tab_->build.startup_err.clear();
  // The tab goes on in a new session and the file that could not be read stays as it
  // is; without a word the person would meet an empty conversation where theirs was.
  // Held for the page as every notice of a start is (tab_notices.h), and let go when
  // the tab moves to another session, so that a page loaded then does not say it of
  // the new one.
  tab_->held_notices.Forget(kHeldAboutSession);
  if (unreadable_)
    tab_->held_notices.HoldSaid(event::Level::kWarn,
                                i18n::SayError(i18n::text::kEarlierConversationUnreadableFmt, unreadable_),
                                std::string(kHeldAboutSession));
  *announce = true;
  return true;
}

void TabControllerBuilds::BuildTabControllerWithContext(const std::shared_ptr<WorkspaceTab>& tab,
                                                        const LoadedTabSession* loaded, const Context& ctx,
                                                        uint64_t generation, const CancelFunc& cancel) {
  if (!tab) return;
  bool announce = false;
  bool ok = TabBuild(*this, tab, loaded, ctx, generation).Run(&announce);
  if (cancel) {
    {
      auto lock = registry_.LockForWriting();
      if (tab->build.generation == generation) tab->build.cancel = nullptr;
    }
    // The controller of a successful build runs in this context; any other ends it.
    if (!ok) cancel();
  }
  if (announce) host_.EmitReady(tab->id);
}

boot::Options TabControllerBuilds::TabBootOptions(const std::shared_ptr<WorkspaceTab>& tab,
                                                  const TabBootChoice& choice,
                                                  const config::NotificationsConfig& notifications,
                                                  event::SinkPtr sink) {
  boot::Options o;
  o.Model = choice.model;
  o.EffortOverride = choice.effort;
  o.WorkspaceRoot = choice.workspace_root;
  o.TokenMode = boot::NormalizeTokenMode(choice.token_mode);
  o.SessionDir = choice.session_dir;
  o.StudentMode = choice.student_mode;
  std::string key, root;
  {
    auto lock = registry_.LockForReading();
    key = tab->shared_host_key;
    root = tab->place.workspace_root;
  }
  const TabSeams& seams = host_.TabBuildSeams();
  if (seams.controller_sink) sink = seams.controller_sink(*tab);
  o.Sink = sink_.DesktopControllerSink(std::move(sink), notifications);
  o.SharedHost = owners_.shared_hosts.LookupSharedHost(key);
  o.MutationLease = owners_.shared_hosts.LookupSharedMutationLease(key);
  // Called under the controller's holds: the change list goes, and a move the tab did
  // not make is only marked for the tab to follow once the command let go.
  o.OnCheckpointBindingChanged = [changes = owners_.workspace_changes, moves = MovesHandle(), id = tab->id] {
    changes->CloseTab(id);
    if (auto m = moves.lock()) m->Moved(id);
  };
  // The tab follows its controller to the session "/new", "/clear", "/branch" and
  // "/switch" move it to.
  o.SessionCommandsMove = true;
  o.CleanupPendingReconciler = &RuntimeRemovalSteps::ReconcileDesktopCleanupPending;
  DetachedRuntimes& detached = owners_.detached;
  o.SessionRecoveryMeta = detached.TabSessionRecoveryMeta(tab);
  o.OnSessionRecoveryBegin = detached.BeginTabSessionRecovery();
  o.OnSessionRecovered = detached.HandleTabSessionRecovered(tab);
  // The tab's own root: a global tab has no project skill roots of its own.
  o.SkillRuntimeProfile = owners_.settings.SkillRuntimeProfileForMode(root, o.StudentMode);
  // A selective reject of the tab's session is judged against the workspace-change
  // snapshot the page showed (ResolveRejectHunkAuthority).
  o.RejectSnapshotResolver = [&review = owners_.workspace_review](std::string_view tab_id, std::string_view snapshot,
                                                          std::string_view hunk) {
    return review.ResolveRejectHunkAuthority(tab_id, snapshot, hunk);
  };
  // Last: what a test puts in place of the tab's neighbours reaches every build of
  // the tab alike.
  if (seams.build_options) seams.build_options(*tab, o);
  return o;
}

}  // namespace kestrune::desktop
