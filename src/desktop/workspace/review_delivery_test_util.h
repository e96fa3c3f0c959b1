// For tests of the review delivery: a real repository with a local bare remote, a
// tab on it with a stand-in controller and the workspace's shared lease, and the
// workspace review page built over a tab registry and the shared hosts, as the App
// builds it, with its bound methods to preview and apply through. The workspace base
// of a tab is answered as the workspace files answer it: the tab's root, "tab %q not
// found" for an unknown id.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "desktop/core/workspace_files_paths.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/workspace/workspace_changes_test_util.h"
#include "desktop/workspace/workspace_review_page.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop::testing {

// A stand-in controller whose turn can be made to run.
class ReviewSession : public control::stub::StubSession {
 public:
  bool Running() const override { return running.load(); }
  std::atomic<bool> running{false};
};

class ReviewDeliveryTest : public GitWorkspaceTest {
 protected:
  // A repository "w" with a.txt and b.txt committed, pushed to its own bare remote
  // as its upstream, and a tab "t" on it.
  void SetUp() override {
    repo_ = NewRepo("w");
    tab_ = Tab("t", repo_);
  }
  // The repository tmp/name with its remote tmp/name-remote.git, which becomes remote_.
  std::string NewRepo(const std::string& name) {
    remote_ = tmp_ + "/" + name + "-remote.git";
    Git(tmp_, {"init", "-q", "--bare", remote_});
    std::string dir = Repo(name);
    Git(dir, {"config", "user.name", "R Reviewer"});
    Git(dir, {"config", "user.email", "r@example.com"});
    Put(dir + "/b.txt", "b\n");
    Git(dir, {"add", "b.txt"});
    Git(dir, {"commit", "-qm", "b"});
    Git(dir, {"remote", "add", "origin", remote_});
    Git(dir, {"push", "-q", "-u", "origin", "main"});
    return dir;
  }
  std::shared_ptr<WorkspaceTab> Tab(const std::string& id, const std::string& root) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.scope = "project";
    tab->place.workspace_root = root;
    tab->shared_host_key = SharedHostKeyForRoot(root);
    tab->ctrl = std::make_shared<ReviewSession>();
    {
      auto lock = registry_.LockForWriting();
      if (registry_.active_id().empty()) registry_.SetActiveIDLocked(tab->id);
      registry_.AppendToOrderLocked(tab->id);
      registry_.PutTabLocked(id, tab);
    }
    shared_hosts_.AcquireSharedHost(tab->shared_host_key);
    return tab;
  }
  ReviewSession* Session(const std::shared_ptr<WorkspaceTab>& tab) {
    return static_cast<ReviewSession*>(tab->ctrl.get());
  }
  Result<Json> Preview(const std::string& tab, const std::vector<std::string>& paths, const std::string& message,
                       bool push = false) {
    Json list = Json::array();
    for (const auto& p : paths) list.push_back(p);
    return methods_.at("PreviewReviewDelivery")(Context::Background(), Json::array({tab, list, message, push}));
  }
  Result<Json> Apply(const std::string& tab, const std::string& plan) {
    return methods_.at("ApplyReviewDelivery")(Context::Background(), Json::array({tab, plan}));
  }
  // The plan id of a preview that must succeed.
  std::string Plan(const std::vector<std::string>& paths, bool push = false, const std::string& tab = "t") {
    auto p = Preview(tab, paths, "Reviewed change", push);
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    return p ? (*p)["planId"].get<std::string>() : "";
  }
  static std::string Text(const Result<Json>& r) { return r ? std::string("ok") : r.error().Text(); }
  std::string Head(const std::string& dir, const std::string& ref = "main") { return Git(dir, {"rev-parse", ref}); }
  // The files a commit changed, sorted.
  std::vector<std::string> Changed(const std::string& dir, const std::string& commit) {
    auto names = Lines(Git(dir, {"diff-tree", "--root", "--no-commit-id", "--name-only", "--no-renames", "-r", commit}));
    std::sort(names.begin(), names.end());
    return names;
  }

  // The workspace files' answer for a tab's base, over the registry.
  Result<std::string> BaseForTab(std::string_view tab_id) {
    std::string id(strings::TrimSpace(tab_id));
    std::string root;
    {
      auto lock = registry_.LockForReading();
      auto tab = registry_.TabByIDLocked(id);
      if (!tab && !id.empty()) return Fail(Errorf("tab %q not found", id));
      if (tab) root = tab->place.workspace_root;
    }
    if (strings::TrimSpace(root).empty()) root = GlobalTabWorkspaceRoot();
    return WorkspaceBaseFromRoot(root);
  }
  static shell::Methods MethodsOf(WorkspaceReviewPage& page) {
    shell::Methods m;
    page.AddMethods(m);
    return m;
  }

  TabRegistry registry_;
  SharedHosts shared_hosts_;
  WorkspaceReviewPage review_{registry_, shared_hosts_,
                              WorkspaceReviewPage::Options{
                                  .workspace_base_for_tab = [this](std::string_view id) { return BaseForTab(id); },
                                  .change_snapshots = []() -> WorkspaceChangeSnapshotCache* { return nullptr; },
                              }};
  shell::Methods methods_ = MethodsOf(review_);
  std::string remote_, repo_;
  std::shared_ptr<WorkspaceTab> tab_;
};

}  // namespace kestrune::desktop::testing
