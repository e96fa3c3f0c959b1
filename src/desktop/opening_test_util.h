// A test App over private state roots whose sessions service can be told to put a
// workspace's sessions elsewhere and counts the project-tree announcements.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "desktop/app/app.h"
#include "desktop/core/services.h"
#include "desktop/sessions_test_util.h"
#include "desktop/state_test_util.h"
#include "desktop/tabs/tab_registry_test_peer.h"
#include "desktop/tabs/tab_steps.h"

namespace kestrune::desktop {

// The one way a test reaches the stored tab order.
class TabOrderTestPeer {
 public:
  static std::vector<std::string>& Order(App& app) { return TabRegistryTestPeer::Order(app.tab_registry()); }
};

namespace testing {

class RedirectedSessions final : public ForwardingSessions {
 public:
  explicit RedirectedSessions(std::shared_ptr<SessionsService> base) : ForwardingSessions(std::move(base)) {}
  std::string session_dir;  // when set, every workspace's session directory

  std::string DesktopSessionDir(std::string_view root) override {
    return session_dir.empty() ? base_->DesktopSessionDir(root) : session_dir;
  }
  std::vector<std::string> ProjectRoots() override { return base_->ProjectRoots(); }
  void AddProject(std::string_view root) override { base_->AddProject(root); }
};

class OpeningTest : public PrivateRootsTest {
 protected:
  OpeningTest() { MakeApp(); }
  ~OpeningTest() override { app_->tab_steps().WaitTabTasks(); }

  // app_: a new App with the seams, in place of one that has opened no tab yet.
  void MakeApp(TabSeams seams = {}) {
    AppServices services = AppServices::StandIns([this] { ++tree_changes_; });
    sessions_ = std::make_shared<RedirectedSessions>(services.sessions);
    services.sessions = sessions_;
    services.tab_seams = std::move(seams);
    app_ = std::make_unique<App>(std::move(services));
  }

  std::string Project(const std::string& name) {
    std::string root = dir_.Join(name);
    std::filesystem::create_directories(root);
    return root;
  }

  std::atomic<int> tree_changes_{0};
  std::shared_ptr<RedirectedSessions> sessions_;
  std::unique_ptr<App> app_;
};

}  // namespace testing
}  // namespace kestrune::desktop
