// The fresh topic a tab gets when it starts a new session, so that the new
// conversation appears in the project tree apart from the one it leaves.
#include "base/strings.h"
#include "desktop/app/session_resets.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/services.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/tab_binding_ids.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"

namespace kestrune::desktop {

void SessionResets::AssignFreshSessionTopic(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return;
  constexpr std::string_view kTitle = "新的会话";
  std::string scope, root;
  {
    auto lock = registry_.LockForReading();
    scope = tab->place.scope;
    root = strings::TrimSpace(tab->place.scope) == "global" ? ""
                                                            : NormalizeProjectRoot(tab->place.workspace_root);
  }
  const std::string topic = NewTopicID();
  Error unsaved;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    tab->place.topic_id = topic;
    tab->place.topic_title = kTitle;
    if (!registry_.TabGoneLocked(*tab)) unsaved = host_.SaveTabsLocked();
  }
  host_.NoteTabsKeptInMemory(tab.get(), unsaved);
  // A topic that could not be indexed still names the tab's conversation.
  (void)owners_.sessions.EnsureTopicIndexed(scope, root, topic, kTitle, "auto");
}

}  // namespace kestrune::desktop
