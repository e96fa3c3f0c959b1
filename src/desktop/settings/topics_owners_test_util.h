// The topics and projects of the sidebar as the App composes them, without the App:
// the tab owners (tabs/tab_owners_test_util.h) with the topics and projects over their
// registry and sessions service, made as the App makes them, opening a project's topic
// through the tab owners' closing or opening as the layout says. The owners above are
// stand-ins as the tab owners' are: a knowledge bridge with nothing protected.
//
//   TopicsOwners owners;
//   owners.tab_steps().AddTab(tab);
//   owners.topics_and_projects().ListProjectTree();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "desktop/core/app_events.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/settings/topic_titler.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"

namespace kestrune::desktop::testing {

class TopicsOwners : public TabOwners {
 public:
  struct Parts {
    std::shared_ptr<SessionsService> sessions = NewDesktopSessions();
    // The window the owners emit into; it outlives them.
    shell::Window* window = nullptr;
    TabSeams seams = {};
  };

  TopicsOwners() : TopicsOwners(Parts{}) {}
  explicit TopicsOwners(Parts parts)
      : TabOwners(TabOwners::Parts{
            .sessions = std::move(parts.sessions), .window = parts.window, .seams = std::move(parts.seams)}),
        topics_(std::make_unique<TopicsAndProjects>(
            tab_registry(), sessions(), knowledge_,
            TopicsAndProjects::Options{
                .project_tree_changed = [this] { events().EmitProjectTreeChanged(); },
                .window = [this] { return window(); },
                .open_project_topic = [this](std::string_view root,
                                             std::string_view topic_id) -> Result<std::string> {
                  Result<TabMeta> tab = writes().SingleSurfaceLayoutEnabled()
                                            ? closing().ActivateTopic("project", root, topic_id, "")
                                            : tab_runtimes().opening().OpenProjectTab(root, topic_id);
                  if (!tab) return Fail(tab.error());
                  return tab->workspace_root;
                },
                .known_session_dirs = [this] { return tab_runtimes().bindings().KnownSessionDirs(); },
                .go = [this](std::string label,
                             std::function<void()> fn) { tab_steps().Go(std::move(label), std::move(fn)); },
            })) {}

  // A model title waiting for its reply would hold the tab tasks up to its deadline,
  // and the tabs' tasks reach the topics, which go before the tab owners do.
  ~TopicsOwners() override {
    topics_->titler().CancelRequests();
    tab_steps().WaitTabTasks();
    removal_steps().WaitSessionCleanups();
    events().WaitSinkEmits();
  }

  // Named as the App names them, so a test reads the same over either.
  TopicsAndProjects& topics_and_projects() { return *topics_; }

  // The page methods of the tab owners and of the topics and projects, as the App
  // binds them.
  shell::Methods Methods() {
    shell::Methods m = TabOwners::Methods();
    topics_->AddMethods(m);
    return m;
  }

 private:
  NothingProtected knowledge_;
  std::unique_ptr<TopicsAndProjects> topics_;
};

}  // namespace kestrune::desktop::testing
