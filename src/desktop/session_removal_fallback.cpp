// The tab a removal opens when it took the last one away: the same topic when it
// still has a conversation, else a transient blank tab for the same scope and root,
// whose controller builds in the background.
#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/lock_order.h"
#include "desktop/session_removal.h"
#include "desktop/tab.h"
#include "desktop/tab_binding.h"
#include "desktop/tab_binding_ids.h"
#include "desktop/tab_closing.h"
#include "desktop/tab_controller_builds.h"
#include "desktop/tab_meta.h"
#include "desktop/tab_open.h"
#include "desktop/tab_opening.h"
#include "desktop/topic_files.h"
#include "event/event.h"
#include "fileutil/mkdir.h"

namespace kestrune::desktop {

// Keeps the topic only if a session with content is still found for it; otherwise the cleared id
// makes OpenFallbackRuntime open a blank tab. Scope and root pass through unchanged.
RemovalFallbackTarget App::SessionDeleteFallbackTarget(RemovalFallbackTarget target) const {
  if (strings::TrimSpace(target.topic_id).empty()) return target;
  if (FindTopicSessionForTargetByContent(target.scope, target.workspace_root, target.topic_id, true)
          .path.empty())
    target.topic_id.clear();
  return target;
}

// A global target drops its root, whatever the record held. The opened tab's description is not
// needed, so only the error is handed back.
Error App::OpenFallbackRuntime(const RemovalFallbackTarget& target) {
  std::string topic(strings::TrimSpace(target.topic_id));
  std::string root = target.scope == "global" ? "" : target.workspace_root;
  if (topic.empty()) return OpenTransientBlankRuntime(target.scope, root);
  Result<TabMeta> opened = SingleSurfaceLayoutEnabled()
                               ? tab_closing_->ActivateTopic(target.scope, root, topic, "")
                           : target.scope == "global" ? tab_opening_->OpenGlobalTab(topic)
                                                      : tab_opening_->OpenProjectTab(root, topic);
  return opened ? Error() : opened.error();
}

Error App::OpenTransientBlankRuntime(std::string_view scope_in, std::string_view root_in) {
  // Every scope other than "project" is treated as global, a blank one included.
  const std::string scope = strings::TrimSpace(scope_in) == "project" ? "project" : "global";
  std::string root;
  if (scope == "project") {
    root = NormalizeProjectRoot(root_in);
    // A project without a usable root is refused before anything is recorded or created.
    if (root.empty()) return Error::New("workspaceRoot is required");
    tab_opening_->RecordOpenedProject(root, true);
  } else {
    root = GlobalWorkspaceRoot();
    if (Error err = fileutil::MkdirAllPath(root, 0755)) return Errorf("create global workspace: %w", err);
  }
  auto [model, approval] = DesktopNewSessionDefaults();
  // The session file is created before the App lock is taken, which keeps the disk work out of it,
  // and a failure here returns before any tab exists.
  std::string path = TRY(CreateEmptySessionFile(services_.sessions->DesktopSessionDir(root), model));
  std::shared_ptr<WorkspaceTab> tab;
  {
    LockRankGuard rank(LockRank::kApp);
    std::unique_lock lock(registry_.mutex());
    // The id is drawn in the same hold that registers the tab, so no other thread can take it in
    // between. The blank topic id marks a tab that belongs to no topic yet.
    tab = CreateTabEntryWithID(scope, root, "", registry_.NewUniqueTabIDLocked());
    tab->place.topic_title = std::string(kNewTopicPlaceholderTitle);
    tab->session_path = path;
    tab->settings.model = model;
    tab->settings.token_mode = "full";
    // Only the approval "yolo" changes the mode; any other gives "normal", while the approval mode
    // below keeps the exact value.
    tab->settings.mode = approval == "yolo" ? "yolo" : "normal";
    tab->settings.tool_approval_mode = approval;
    tab->settings.disabled_mcp_servers.clear();
    tab_opening_->RegisterNewTabLocked(tab, true);
    // The tab is registered whatever the file says: its next write carries it.
    (void)SaveTabsLocked();
  }
  // Started once the block has released the lock and the tab's fields are set. The function
  // returns without waiting, so success means the tab is open, not that its controller is ready.
  controller_builds_->StartTabControllerBuild(tab);
  return {};
}

}  // namespace kestrune::desktop
