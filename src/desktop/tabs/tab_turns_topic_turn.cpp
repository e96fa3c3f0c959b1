// The topic a tab gets before its first user turn when it has none, so that every
// conversation the user starts shows up in the project tree.
#include <mutex>
#include <string>

#include "base/strings.h"
#include "desktop/core/app_events.h"
#include "desktop/core/services.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/tab_binding_ids.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {
constexpr std::string_view kNewTopicTitle = "新的会话";
}

void TabTurns::EnsureTabTopicIndexedForUserTurn(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return;
  std::string scope, root;
  {
    auto lock = registry_.LockForReading();
    if (!strings::TrimSpace(tab->place.topic_id).empty()) return;
    bool global = strings::TrimSpace(tab->place.scope) == "global";
    scope = global ? "global" : "project";
    root = global ? "" : NormalizeProjectRoot(tab->place.workspace_root);
  }
  std::string topic = NewTopicID();
  Error unsaved;
  {
    auto lock = registry_.LockForWriting();
    if (!strings::TrimSpace(tab->place.topic_id).empty()) return;  // another turn gave it one meanwhile
    tab->place.topic_id = topic;
    tab->place.topic_title = kNewTopicTitle;
    if (!registry_.TabGoneLocked(*tab)) unsaved = host_.SaveTabsLocked();
  }
  host_.NoteTabsKeptInMemory(tab.get(), unsaved);
  (void)sessions_.EnsureTopicIndexed(scope, root, topic, kNewTopicTitle, "auto");
  {
    // The topic goes into the meta of the session the tab holds, not into that of one
    // its controller moved to meanwhile ("/switch" typed while this turn's call was
    // still here): that move is the follow's, which takes the lease and tells the
    // page, and would find nothing left to follow had the tab's record moved first.
    // Under the lock the follow holds, so neither writes over the other's path.
    std::lock_guard reconcile(tab->reconcile_mu);
    std::string path;
    {
      auto lock = registry_.LockForReading();
      path = tab->session_path;
    }
    if (strings::IsBlank(path)) path = CurrentSessionPath(*tab);
    bindings_.PersistTabSessionPath(tab.get(), path);
  }
  events_.EmitProjectTreeChanged();
}

}  // namespace kestrune::desktop
