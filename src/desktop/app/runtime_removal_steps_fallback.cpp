// The tab a removal opens when it took the last one away: the same topic when it
// still has a conversation, else a transient blank tab for the same scope and root,
// whose controller builds in the background.
#include <string>

#include "base/strings.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/services.h"
#include "desktop/core/user_config_writes.h"
#include "desktop/app/session_removal.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/tab_binding_ids.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_open.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_restore.h"
#include "event/event.h"
#include "i18n/shown.h"
#include "fileutil/mkdir.h"

namespace kestrune::desktop {

// Keeps the topic only if a session with content is still found for it; otherwise clears it, which
// makes OpenFallbackRuntime open a blank tab. Scope and root pass through unchanged.
RemovalFallbackTarget RuntimeRemovalSteps::SessionDeleteFallbackTarget(RemovalFallbackTarget target) const {
  if (strings::TrimSpace(target.topic_id).empty()) return target;
  if (bindings_
          .FindTopicSessionForTargetByContent(target.scope, target.workspace_root, target.topic_id, true)
          .path.empty())
    target.topic_id.clear();
  return target;
}

// Does not look at the target's needed flag, so the caller decides whether a fallback is due. A
// topic id of nothing but spaces counts as none.
Error RuntimeRemovalSteps::OpenFallbackRuntime(const RemovalFallbackTarget& target) {
  std::string topic(strings::TrimSpace(target.topic_id));
  // The global scope has no project root, so one left in the target is dropped.
  std::string root = target.scope == "global" ? "" : target.workspace_root;
  if (topic.empty()) return OpenTransientBlankRuntime(target.scope, root);
  // The single-surface layout activates the topic through the App's own hook; otherwise the scope
  // decides which kind of tab is opened.
  Result<TabMeta> opened = writes_.SingleSurfaceLayoutEnabled()
                               ? options_.activate_topic(target.scope, root, topic, "")
                           : target.scope == "global"
                               ? opening_.OpenGlobalTab(topic)
                               : opening_.OpenProjectTab(root, topic);
  return opened ? Error() : opened.error();
}

// The steps that can fail, the root and the session file, come before the lock is taken, so an
// error returns with no tab registered.
Error RuntimeRemovalSteps::OpenTransientBlankRuntime(std::string_view scope_in, std::string_view root_in) {
  // Any scope other than "project", an empty one included, becomes "global".
  const std::string scope = strings::TrimSpace(scope_in) == "project" ? "project" : "global";
  std::string root;
  if (scope == "project") {
    root = NormalizeProjectRoot(root_in);
    if (root.empty()) return i18n::SayError(i18n::text::kErrWorkspaceRootRequired);
    opening_.RecordOpenedProject(root, true);
  } else {
    root = GlobalWorkspaceRoot();
    if (Error err = fileutil::MkdirAllPath(root, 0755))
      return i18n::SayError(i18n::text::kErrCreateGlobalWorkspaceFmt, err);
  }
  auto [model, approval] = restore_.DesktopNewSessionDefaults();
  // The file is created first, so the tab never points at a session path that was not made.
  std::string path = TRY(CreateEmptySessionFile(sessions_.DesktopSessionDir(root), model));
  std::shared_ptr<WorkspaceTab> tab;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    // The id is drawn in the same lock hold that registers the tab, so no other tab can claim it
    // in between. The empty topic id leaves the tab outside any topic, with only a placeholder
    // title.
    tab = restore_.CreateTabEntryWithID(scope, root, "",
                                                                registry_.NewUniqueTabIDLocked());
    tab->place.topic_title = std::string(kNewTopicPlaceholderTitle);
    tab->session_path = path;
    tab->settings.model = model;
    tab->settings.token_mode = "full";
    // An approval of "yolo" sets both the mode and the tool approval; any other value leaves the
    // mode "normal" and is kept only as the tool approval.
    tab->settings.mode = approval == "yolo" ? "yolo" : "normal";
    tab->settings.tool_approval_mode = approval;
    tab->settings.disabled_mcp_servers.clear();
    // Registered last, once the fields are filled, so nobody who takes the lock afterwards sees a
    // half-made tab.
    opening_.RegisterNewTabLocked(tab, true);
    // The tab is registered whatever the file says: its next write carries it.
    (void)host_.SaveTabsLocked();
  }
  // Started after the lock is released. Success means that the tab is open, not that its
  // controller is ready.
  builds_.StartTabControllerBuild(tab);
  return {};
}

}  // namespace kestrune::desktop
