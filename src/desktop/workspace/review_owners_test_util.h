// The workspace review page of the desktop as the App composes it, without the App:
// the tab owners (tabs/tab_owners_test_util.h) over the program's change snapshot
// cache, the workspace files over their registry and the review page over both, each
// made as the App makes it; the review page is the reject authority of every build,
// as in the App. The owners above are stand-ins as the tab owners' are.
//
//   ReviewOwners owners;
//   owners.tab_steps().AddTab(tab);
//   owners.workspace_review().GitCheckout("main");
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/timeutil.h"
#include "desktop/core/app_events.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/settings/workspace_files.h"
#include "desktop/settings/workspace_files_scope.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/workspace/workspace_change_snapshots.h"
#include "desktop/workspace/workspace_review_page.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop::testing {

// The workspace files and the review page over tab owners, each made as the App makes
// it: a composition of the tab owners holds them and hands the review page to its
// builds as their reject authority, and the files' way to show a path.
class ReviewParts {
 public:
  explicit ReviewParts(TabOwners& owners)
      : workspace_files_(std::make_unique<WorkspaceFiles>(
            WorkspaceFiles::Options{[&owners] { return owners.window(); }, &SystemClock()})),
        workspace_review_(std::make_unique<WorkspaceReviewPage>(
            owners.tab_registry(), owners.tab_runtimes().shared_hosts(),
            WorkspaceReviewPage::Options{
                .workspace_base_for_tab =
                    [this](std::string_view tab_id) { return workspace_files_->WorkspaceBaseForTab(tab_id); },
                .change_snapshots = [&owners] { return owners.workspace_changes().Snapshots(); },
                .emit = [&owners](std::string_view name,
                                  Json payload) { owners.events().EmitRuntimeEvent(name, std::move(payload)); },
            })) {
    workspace_files_->SetScope(TabRegistryWorkspaceScope(owners.tab_registry(), owners.tab_runtimes().bindings(),
                                                         owners.controllers().builds()));
  }

  WorkspaceFiles& workspace_files() { return *workspace_files_; }
  WorkspaceReviewPage& workspace_review() { return *workspace_review_; }
  // The page methods of the files and the review page, as the App binds them.
  void AddMethods(shell::Methods& m) {
    workspace_files_->AddMethods(m);
    workspace_review_->AddMethods(m);
  }

 private:
  std::unique_ptr<WorkspaceFiles> workspace_files_;
  std::unique_ptr<WorkspaceReviewPage> workspace_review_;
};

class ReviewOwners : public TabOwners {
 public:
  struct Parts {
    std::shared_ptr<SessionsService> sessions = NewDesktopSessions();
    TabSeams seams = {};
    // The change snapshot cache the review page publishes into, the program's unless
    // a test brings one of its own.
    std::shared_ptr<WorkspaceChanges> workspace_changes = NewWorkspaceChangeSnapshotCache();
  };

  ReviewOwners() : ReviewOwners(Parts{}) {}
  explicit ReviewOwners(Parts parts)
      : TabOwners(TabOwners::Parts{
            .sessions = std::move(parts.sessions),
            .seams = std::move(parts.seams),
            .reveal_path = [this](std::string_view path) { return review_.workspace_files().RevealPath(path); },
            .workspace_changes = std::move(parts.workspace_changes),
            .workspace_review = [this]() -> RejectHunkAuthorities& { return review_.workspace_review(); }}),
        review_(*this) {}

  // The tabs' builds and saves, the delayed removals and the events on their way reach
  // the review page and the files, which go before the tab owners do.
  ~ReviewOwners() override {
    tab_steps().WaitTabTasks();
    removal_steps().WaitSessionCleanups();
    events().WaitSinkEmits();
  }

  // Named as the App names them, so a test reads the same over either.
  WorkspaceFiles& workspace_files() { return review_.workspace_files(); }
  WorkspaceReviewPage& workspace_review() { return review_.workspace_review(); }

  // The page methods of the tab owners, the files and the review page, as the App
  // binds them.
  shell::Methods Methods() {
    shell::Methods m = TabOwners::Methods();
    review_.AddMethods(m);
    return m;
  }

 private:
  ReviewParts review_;
};

}  // namespace kestrune::desktop::testing
