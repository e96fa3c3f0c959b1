// Moving a runtime's holder onto the recovery branch its controller saved when the
// session file changed under it (or its save lock timed out at shutdown).
#include <functional>
#include <memory>
#include <vector>

#include "agent/store/lease.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/session_abilities.h"
#include "control/session_api.h"
#include "desktop/core/lock_order.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/tab_binding_ids.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/session_recovery_stale.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_registry_tasks.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/telemetry/flush.h"

namespace kestrune::desktop {

namespace {

constexpr std::string_view kRecoveryBranchName = "Recovered unsaved changes from stale runtime";

std::pair<std::string, std::string> ScopeAndRoot(std::string_view scope, std::string_view root) {
  if (strings::TrimSpace(scope) != "project") return {"global", ""};
  return {"project", std::string(strings::TrimSpace(root))};
}

}  // namespace

control::SessionRecoveryMetaFunc DetachedRuntimes::TabSessionRecoveryMeta(
    const std::shared_ptr<WorkspaceTab>& tab) {
  std::weak_ptr<WorkspaceTab> weak = tab;
  return [this, weak](const control::SessionRecoveryRequest&) {
    ControllerThreadScope scope;  // outlives t
    agent::BranchMeta meta;
    meta.name = std::string(kRecoveryBranchName);
    auto t = weak.lock();
    if (!t) return meta;
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    std::tie(meta.scope, meta.workspace_root) = ScopeAndRoot(t->place.scope, t->place.workspace_root);
    meta.topic_id = NewTopicID();
    meta.topic_title = RecoveryTopicTitle(t->place.topic_title);
    meta.model = std::string(strings::TrimSpace(t->settings.model));
    DesktopTabEntry persisted = TabEntryFromTab(*t);
    meta.token_mode = persisted.token_mode;
    meta.mode = persisted.mode;
    meta.tool_approval_mode = persisted.tool_approval_mode;
    meta.goal = persisted.goal;
    meta.student_mode = t->settings.student_mode;
    meta.skill_profile = t->settings.student_mode ? "student" : "standard";
    return meta;
  };
}

namespace {

// What the page is told of the recovery attempt running on this thread (the
// controller calls the begin, the recovered handler and the end on one thread).
thread_local std::vector<std::function<void()>>* t_attempt_announcements = nullptr;

}  // namespace

void DetachedRuntimes::AnnounceWhenTheAttemptEnds(std::function<void()> announce) {
  if (t_attempt_announcements != nullptr) t_attempt_announcements->push_back(std::move(announce));
  else announce();
}

control::SessionRecoveryBeginFunc DetachedRuntimes::BeginTabSessionRecovery() {
  // The attempt writes a recovery branch beside the session: no overview computed
  // meanwhile may be kept. The controller runs the end when the attempt ends. The
  // recovered handler runs before the controller moves onto the branch, so what it
  // tells the page waits for the end: a page that reads the tree or the tab on
  // hearing it would otherwise still find the controller in the old session.
  return [this](const control::SessionRecoveryRequest&) -> std::function<void()> {
    std::function<void()> end = options_.begin_overview_hard_invalidation();
    auto announcements = std::make_shared<std::vector<std::function<void()>>>();
    auto* outer = t_attempt_announcements;
    t_attempt_announcements = announcements.get();
    return [end = std::move(end), announcements, outer]() {
      t_attempt_announcements = outer;
      for (auto& announce : *announcements) announce();
      if (end) end();
    };
  };
}

void DetachedRuntimes::BindRecoveryHandlers(control::SessionAPI* ctrl,
                                            const std::shared_ptr<WorkspaceTab>& tab) {
  auto* handlers = ctrl ? ctrl->HostHandlers() : nullptr;
  if (handlers == nullptr || !tab) return;
  handlers->SetSessionRecoveryHandlers(TabSessionRecoveryMeta(tab), HandleTabSessionRecovered(tab));
  handlers->SetSessionRecoveryBeginHandler(BeginTabSessionRecovery());
}

control::SessionRecoveredFunc DetachedRuntimes::HandleTabSessionRecovered(
    const std::shared_ptr<WorkspaceTab>& tab) {
  std::weak_ptr<WorkspaceTab> weak = tab;
  return [this, weak](const control::SessionRecoveryInfo& info) -> Error {
    ControllerThreadScope scope;  // outlives t
    auto t = weak.lock();
    if (!t) return SessionRecoveryRuntimeRemovedRefusal();
    return CommitSessionRecovery(t, info);
  };
}

}  // namespace kestrune::desktop
