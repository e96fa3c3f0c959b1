// Moving a runtime's holder onto the recovery branch its controller saved when the
// session file changed under it (or its save lock timed out at shutdown).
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

control::SessionRecoveryBeginFunc DetachedRuntimes::BeginTabSessionRecovery() {
  // The attempt writes a recovery branch beside the session: no overview computed
  // meanwhile may be kept. The controller runs the end when the attempt ends.
  return
      [this](const control::SessionRecoveryRequest&) { return options_.begin_overview_hard_invalidation(); };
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
