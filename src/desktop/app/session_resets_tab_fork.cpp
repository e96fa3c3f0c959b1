// Forking the active tab's conversation at a checkpoint into a new tab, and
// summarising a part of it in place. The controller copies and summarises; the
// desktop decides what the new tab inherits, files its topic and starts its build.
// The App lock is never held across a controller call or a file write, so the source
// tab is looked at again after each stretch without it.

#include <utility>

#include "agent/store/branch_meta.h"
#include "base/strings.h"
#include "control/summary.h"
#include "desktop/app/session_resets.h"
#include "desktop/core/app_events.h"
#include "desktop/core/services.h"
#include "desktop/sessions/tab_binding_ids.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_restore.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/tabs/tab_state.h"
#include "event/event.h"
#include "i18n/shown.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

namespace {

// Said in the interface's language when it is made.
Error ForkReadOnlyError() { return i18n::SayError(i18n::text::kErrChannelSessionReadOnly); }

}  // namespace

// One fork: what the new tab inherits is taken from the source tab in one hold of
// the App lock; the records on disk are written before the tab exists, so a failure
// on the way leaves them behind but never a half-made tab.
class TabFork {
 public:
  TabFork(TabRegistry& registry, TabRebuildHost& host, const SessionResets::Owners& owners,
          const SessionResets::Options& options)
      : registry_(registry), host_(host), owners_(owners), options_(options) {}

  Result<TabMeta> Run(int64_t turn) {
    if (auto refused = FindSource()) return Fail(*refused);
    if (!tab_) return TabMeta{};
    if (Error err = RepairWorkspace()) return Fail(err);
    if (!Inherit()) return TabMeta{};
    auto forked = ctrl_->ForkSession(turn, "");
    if (!forked) return Fail(MarkedBusyWhileTurnRuns(forked.error()));
    path_ = std::move(*forked);
    topic_id_ = NewTopicID();
    title_ = ForkTopicTitle(source_.place.topic_title);
    if (Error err = FileRecords()) return Fail(err);
    TabMeta meta = TRY(OpenTab());
    owners_.events.EmitProjectTreeChanged();
    owners_.builds.StartTabControllerBuild(new_tab_);
    owners_.opening.EnrichTabMeta(meta);
    return meta;
  }

 private:
  // The active tab with a controller; none leaves tab_ empty, which is no error.
  std::optional<Error> FindSource() {
    auto lock = registry_.LockForReading();
    auto tab = registry_.TabByIDLocked("");
    if (!tab || !tab->ctrl) return std::nullopt;
    if (tab->read_only) return ForkReadOnlyError();
    tab_ = std::move(tab);
    return std::nullopt;
  }

  // The repair only decides without the tab's controller lock; a rebuild it asks
  // for is made under that lock for writing, as every controller replacement is.
  Error RepairWorkspace() {
    auto due = owners_.builds.EnsureTabControllerWorkspace(
        tab_, TabControllerBuilds::ControllerHold::kRead);
    if (!due) return due.error();
    if (!*due) return {};
    std::unique_lock hold(tab_->controller_mu);
    auto done = owners_.builds.EnsureTabControllerWorkspace(
        tab_, TabControllerBuilds::ControllerHold::kWrite);
    return done ? Error{} : done.error();
  }

  // False when the source tab was closed or lost its controller meanwhile.
  bool Inherit() {
    auto lock = registry_.LockForReading();
    if (registry_.TabGoneLocked(*tab_) || !tab_->ctrl) return false;
    ctrl_ = tab_->ctrl;
    WorkspaceTab& s = source_;
    s.place.scope = tab_->place.scope;
    s.place.workspace_root = tab_->place.workspace_root;
    s.place.topic_title = tab_->place.topic_title;
    s.settings.model = tab_->settings.model;
    s.settings.effort = tab_->settings.effort;
    s.settings.mode = CurrentTabMode(tab_.get());
    s.settings.tool_approval_mode = CurrentTabToolApprovalMode(tab_.get());
    s.settings.disabled_mcp_servers = CloneServerViewMap(tab_->settings.disabled_mcp_servers);
    s.settings.mcp_order = tab_->settings.mcp_order;
    return true;
  }

  // The topic's title and the new session's branch record.
  Error FileRecords() {
    std::string title_root = source_.place.scope == "global" ? "" : source_.place.workspace_root;
    if (Error err = owners_.sessions.SetTopicTitleWithSource(title_root, topic_id_, title_, "manual"))
      return err;
    // The controller's own fields of the record (parent, fork turn, preview) stay.
    agent::BranchMeta meta = TRY(agent::EnsureBranchMeta(path_));
    meta.scope = source_.place.scope;
    meta.workspace_root = source_.place.workspace_root;
    meta.topic_id = topic_id_;
    meta.topic_title = title_;
    if (Error err = agent::SaveBranchMeta(path_, std::move(meta))) return err;
    owners_.sessions.InvalidateTopicSessionIndexForPath(path_);
    return {};
  }

  // Registered, made active and saved in one write hold: the page never sees a tab
  // that is only half there.
  // A failed save of the tabs file takes the registration back: the forked session
  // and its records stay on disk, as after any other failure on the way.
  Result<TabMeta> OpenTab() {
    // Made outside the lock: it reads the user configuration.
    new_tab_ = owners_.restore.CreateTabEntryWithID(
        source_.place.scope, source_.place.workspace_root, topic_id_, "");
    WorkspaceTab& t = *new_tab_;
    t.place.topic_title = title_;
    t.session_path = path_;
    t.settings.model = source_.settings.model;
    t.settings.effort = source_.settings.effort;
    t.settings.mode = source_.settings.mode;
    t.settings.tool_approval_mode = source_.settings.tool_approval_mode;
    t.settings.disabled_mcp_servers = std::move(source_.settings.disabled_mcp_servers);
    t.settings.mcp_order = source_.settings.mcp_order;
    std::weak_ptr<WorkspaceTab> weak = new_tab_;  // the tab holds the hook: no cycle
    t.shutdown.quiesce_autosave = [snapshots = &owners_.snapshots, weak] {
      if (auto held = weak.lock()) snapshots->QuiesceTabAutosave(held);
    };
    shell::Window* ctx = options_.window();
    auto lock = registry_.LockForWriting();
    t.id = registry_.NewUniqueTabIDLocked();
    t.sink = TabEventSink::ForTab(new_tab_.get(), &owners_.route, ctx);
    const std::string active_before = registry_.active_id();
    registry_.PutTabLocked(t.id, new_tab_);
    registry_.AppendToOrderLocked(t.id);
    registry_.SetActiveIDLocked(t.id);
    if (Error err = host_.SaveTabChangeLocked([&] { host_.UnregisterNewTabLocked(t, active_before); }))
      return Fail(err);
    return owners_.opening.TabMetaLocked(t, true);
  }

  TabRegistry& registry_;
  TabRebuildHost& host_;
  const SessionResets::Owners& owners_;
  const SessionResets::Options& options_;
  std::shared_ptr<WorkspaceTab> tab_;
  std::shared_ptr<control::SessionAPI> ctrl_;
  WorkspaceTab source_;  // only the inherited fields are set
  std::string path_, topic_id_, title_;
  std::shared_ptr<WorkspaceTab> new_tab_;
};

Result<TabMeta> SessionResets::Fork(int64_t turn) {
  return TabFork(registry_, host_, owners_, options_).Run(turn);
}

Error SessionResets::SummarizeFrom(int64_t index) {
  return SummarizeActiveTab(&control::SessionAPI::SummarizeFrom, index);
}

Error SessionResets::SummarizeUpTo(int64_t index) {
  return SummarizeActiveTab(&control::SessionAPI::SummarizeUpTo, index);
}

// A tab still starting has nothing to summarise; the controller guards its own
// transcript, so its lock is not taken here.
Error SessionResets::SummarizeActiveTab(SummarizeOp op, int64_t index) {
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    auto lock = registry_.LockForReading();
    auto tab = registry_.TabByIDLocked("");
    if (tab && tab->read_only) return ForkReadOnlyError();
    if (tab) ctrl = tab->ctrl;
  }
  if (!ctrl) return {};
  Error err = ((*ctrl).*op)(host_.RuntimeContext().value_or(Context::Background()), index);
  // Refused beside a running turn: the page lets the notice go when the turn ends.
  if (err.Is(control::kErrSummarizeRunning)) return shell::WithReplyKind(std::move(err), shell::kBusyReply);
  return err;
}

}  // namespace kestrune::desktop
