// What the knowledge bridge reaches of the program (KnowledgeDesktop,
// knowledge_app.h): the window of the moment, the context its work runs in, the
// page's events, the tabs it binds each action to, and the turn path's workspace
// check and repair of a tab with what follows a user turn. The App is the host of the program, so a bridge is
// made over the App itself.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::shell {
class Window;
}  // namespace kestrune::shell

namespace kestrune::desktop {

class AppEvents;
class TabRegistry;
struct WorkspaceTab;

class KnowledgeHost {
 public:
  virtual ~KnowledgeHost() = default;

  // The window; nullptr before the shell starts and after it ends.
  virtual shell::Window* KnowledgeWindow() const = 0;
  // The context the tabs' controllers run in; the background one before the
  // working runtime starts.
  virtual Context KnowledgeBootContext() = 0;
  // The page's event queue, through which "knowledge:changed" is told.
  virtual AppEvents& KnowledgeEvents() = 0;
  // The tabs and the App lock.
  virtual TabRegistry& KnowledgeTabs() = 0;
  // The turn path's refusal of a tab whose workspace is not ready (none: no tab).
  virtual Error KnowledgeWorkspaceNotReady(const WorkspaceTab* tab) const = 0;
  // The turn path's repair of a tab whose controller runs elsewhere than the tab
  // says, with the tab's controller lock held for reading.
  virtual Error KnowledgeRepairUnderReadHold(const std::shared_ptr<WorkspaceTab>& tab,
                                             std::shared_lock<std::shared_mutex>& hold) = 0;
  // What a turn the bridge submitted does after it as every user turn does: the
  // tab's topic indexed, and the topic's automatic title from the text shown.
  virtual void KnowledgeIndexTopicForUserTurn(const std::shared_ptr<WorkspaceTab>& tab) = 0;
  virtual void KnowledgeAutoTitleFromUserInput(const std::shared_ptr<WorkspaceTab>& tab,
                                               std::string_view text) = 0;
};

}  // namespace kestrune::desktop
