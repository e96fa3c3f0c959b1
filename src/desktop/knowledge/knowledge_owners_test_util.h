// The knowledge bridge of the desktop as the App composes it, without the App: the tab
// owners (tabs/tab_owners_test_util.h) as the bridge's host (their window, boot
// context, events, registry, the turn path's workspace check and repair and a user
// turn's topic indexing) and the bridge over them, which the tabs' turn path asks
// too. The owners above are stand-ins as the tab owners' are: no automatic titles.
//
//   KnowledgeOwners owners;
//   owners.Startup(window);
//   owners.knowledge()->OrvelKnowledge();
#pragma once

#include <memory>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "desktop/core/app_events.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_host.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop::testing {

class KnowledgeOwners : public TabOwners, public KnowledgeHost {
 public:
  struct Parts {
    // The window the owners emit into; it outlives them. None before Startup.
    shell::Window* window = nullptr;
    TabSeams seams = {};
    // The floating window a tab's events also go to; it outlives them.
    DynamicIsland* island = nullptr;
  };

  KnowledgeOwners() : KnowledgeOwners(Parts{}) {}
  explicit KnowledgeOwners(Parts parts)
      : TabOwners(TabOwners::Parts{.sessions = NewDesktopSessions(),
                                   .window = parts.window,
                                   .seams = std::move(parts.seams),
                                   .island = parts.island,
                                   .knowledge = [this]() -> KnowledgeBridge& { return *knowledge_; }}),
        checks_(turns()),
        knowledge_(std::make_shared<KnowledgeDesktop>(*this)) {}

  // As the App goes: the tabs' tasks, the delayed removals and the events on their
  // way, which reach the bridge, before it goes.
  ~KnowledgeOwners() override {
    tab_steps().WaitTabTasks();
    removal_steps().WaitSessionCleanups();
    events().WaitSinkEmits();
  }

  // The shell's start as the App takes it: the window from now on.
  void Startup(shell::Window& window) { SetWindow(&window); }
  // The App's shutdown as far as the bridge sees it: the tabs' tasks end, their
  // controllers close, the protected knowledge is closed and the window forgotten.
  void ShutdownForExit() {
    CloseTabs();
    knowledge_->CloseProtectedKnowledge();
    ForgetWindow();
  }

  // Named as the App names them, so a test reads the same over either.
  KnowledgeDesktop* knowledge() const { return knowledge_.get(); }
  // The page methods of the tab owners and of the bridge, as the App binds them.
  shell::Methods Methods() {
    shell::Methods m = TabOwners::Methods();
    knowledge_->AddMethods(m);
    return m;
  }

  // The bridge's host, as the App answers it.
  shell::Window* KnowledgeWindow() const override { return window(); }
  Context KnowledgeBootContext() override { return tab_host().BootContext(); }
  AppEvents& KnowledgeEvents() override { return events(); }
  TabRegistry& KnowledgeTabs() override { return tab_registry(); }
  Error KnowledgeWorkspaceNotReady(const WorkspaceTab* tab) const override {
    return checks_.WorkspaceNotReadyErr(tab);
  }
  Error KnowledgeRepairUnderReadHold(const std::shared_ptr<WorkspaceTab>& tab,
                                     std::shared_lock<std::shared_mutex>& hold) override {
    return controllers().builds().RepairTabWorkspaceUnderReadHold(tab, hold);
  }
  void KnowledgeIndexTopicForUserTurn(const std::shared_ptr<WorkspaceTab>& tab) override {
    turns().EnsureTabTopicIndexedForUserTurn(tab);
  }
  // No automatic titles.
  void KnowledgeAutoTitleFromUserInput(const std::shared_ptr<WorkspaceTab>&, std::string_view) override {}

 private:
  // The turn path, whose workspace check the bridge asks from its const host.
  TabTurns& checks_;
  std::shared_ptr<KnowledgeDesktop> knowledge_;
};

}  // namespace kestrune::desktop::testing
