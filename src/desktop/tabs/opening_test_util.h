// The opening tests' fixture: the tab owners over private state roots, without the
// App, whose sessions service can be told to put a workspace's sessions elsewhere
// and counts the project-tree announcements.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/core/services.h"
#include "desktop/core/state_test_util.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/sessions_test_util.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_registry_test_peer.h"
#include "desktop/tabs/tab_steps.h"

namespace kestrune::desktop {

// The one way a test reaches the stored tab order, of the App's registry or of the
// tab owners'.
class TabOrderTestPeer {
 public:
  template <class Owners>
  static std::vector<std::string>& Order(Owners& owners) {
    return TabRegistryTestPeer::Order(owners.tab_registry());
  }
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
  OpeningTest() { MakeTabs(); }
  ~OpeningTest() override { tabs_->tab_steps().WaitTabTasks(); }

  // tabs_: new tab owners with the seams, in place of ones that have opened no tab yet.
  void MakeTabs(TabSeams seams = {}) {
    sessions_ = std::make_shared<RedirectedSessions>(
        NewDesktopSessions({.project_tree_changed = [this] { ++tree_changes_; }}));
    tabs_ = nullptr;
    tabs_ = std::make_unique<TabOwners>(TabOwners::Parts{.sessions = sessions_, .seams = std::move(seams)});
  }

  std::string Project(const std::string& name) {
    std::string root = dir_.Join(name);
    std::filesystem::create_directories(root);
    return root;
  }

  std::atomic<int> tree_changes_{0};
  std::shared_ptr<RedirectedSessions> sessions_;
  std::unique_ptr<TabOwners> tabs_;
};

}  // namespace testing
}  // namespace kestrune::desktop
