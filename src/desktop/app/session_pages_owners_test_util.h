// The session pages of the desktop as the App composes them, without the App: the tab
// owners (tabs/tab_owners_test_util.h) with the session pages over their registry,
// bindings, detached runtimes and tabs file, each made as the App makes it, and the tab
// owners reaching the pages' prompt history and memory panel as the App's do. The
// owners above are stand-ins as the tab owners' are: no usage overview, no topic to
// rename, no credential to save and no tab rebuilt for a provider connected at the
// first start.
//
//   SessionPagesOwners owners;
//   owners.tab_steps().AddTab(tab);
//   owners.session_pages().history().ListSessions();
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "desktop/app/onboarding.h"
#include "desktop/app/session_history.h"
#include "desktop/app/session_pages.h"
#include "desktop/app/session_resume.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/settings/memory_panel.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tabs_file_store.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop::testing {

class SessionPagesOwners : public TabOwners {
 public:
  struct Parts {
    std::shared_ptr<SessionsService> sessions = NewDesktopSessions();
    // The window the owners emit into; it outlives them.
    shell::Window* window = nullptr;
    TabSeams seams = {};
  };

  SessionPagesOwners() : SessionPagesOwners(Parts{}) {}
  explicit SessionPagesOwners(Parts parts)
      : TabOwners(TabOwners::Parts{.sessions = std::move(parts.sessions),
                                   .window = parts.window,
                                   .seams = std::move(parts.seams),
                                   .prompts = [this]() -> PromptHistory& { return pages_->prompts(); },
                                   .memory = [this]() -> MemoryPanel& { return pages_->memory(); }}),
        pages_(std::make_unique<SessionPages>(
            tab_registry(), tab_host(), tab_runtimes().bindings(), tab_runtimes().detached(),
            tab_persistence().file(), events(),
            SessionPages::Options{
                .begin_overview_hard_invalidation = [] { return std::function<void()>([] {}); },
                .rename_topic = [](std::string_view, std::string_view) { return Error::New("no topics to rename"); },
                .rebind_tab_to_loaded_session_locked =
                    [this](const std::shared_ptr<WorkspaceTab>& tab, std::string_view session_path,
                           std::shared_ptr<agent::Session> loaded) {
                      return controllers().builds().RebindTabToLoadedSessionPathLocked(tab, session_path,
                                                                                      std::move(loaded));
                    },
                .island = [] { return static_cast<DynamicIsland*>(nullptr); },
                .save_credential = [](std::string_view, std::string_view) -> Result<std::string> {
                  return Fail(Error::New("no credentials to save"));
                },
                .rebuild_tabs = [](const std::function<bool(const config::ProviderEntry&)>&) {},
            })) {}

  // The tabs' builds and saves, the delayed removals and the events on their way reach
  // the pages, which go before the tab owners do.
  ~SessionPagesOwners() override {
    tab_steps().WaitTabTasks();
    removal_steps().WaitSessionCleanups();
    events().WaitSinkEmits();
  }

  // Named as the App names them, so a test reads the same over either.
  SessionPages& session_pages() { return *pages_; }

  // The page methods of the tab owners, the session bindings and the session pages, as
  // the App binds them.
  shell::Methods Methods() {
    shell::Methods m = TabOwners::Methods();
    pages_->memory().AddMethods(m);
    pages_->onboarding().AddMethods(m);
    tab_runtimes().bindings().AddMethods(m);
    pages_->history().AddMethods(m);
    pages_->resume().AddMethods(m);
    return m;
  }

 private:
  std::unique_ptr<SessionPages> pages_;
};

}  // namespace kestrune::desktop::testing
