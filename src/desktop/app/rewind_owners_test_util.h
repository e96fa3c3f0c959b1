// The rewind pages beside the ends of tabs as the App composes them, without the App:
// the ends of tabs and their sessions (tab_ends_owners_test_util.h) over the
// program's change snapshot cache, the workspace files and the review page over them
// as the reject authority of every build (workspace/review_owners_test_util.h), and
// the rewind pages over the registry, each made as the App makes it. The owners above
// are stand-ins as the tab ends' are.
//
//   RewindOwners owners;
//   owners.tab_steps().AddTab(tab);
//   owners.rewind_pages().PreviewRewindForTab(tab->id, 1, "code");
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "desktop/app/tab_ends.h"
#include "desktop/app/tab_ends_owners_test_util.h"
#include "desktop/tabs/rewind_pages.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/workspace/review_owners_test_util.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop::testing {

class RewindOwners : public TabEndsOwners {
 public:
  // The sessions, the seams and the change snapshot cache, as the review page's owners
  // take them.
  using Parts = ReviewOwners::Parts;

  RewindOwners() : RewindOwners(Parts{}) {}
  explicit RewindOwners(Parts parts)
      : TabEndsOwners(TabEndsOwners::Parts{
            .sessions = std::move(parts.sessions),
            .seams = std::move(parts.seams),
            .reveal_path = [this](std::string_view path) { return review_.workspace_files().RevealPath(path); },
            .workspace_changes = std::move(parts.workspace_changes),
            .workspace_review = [this]() -> RejectHunkAuthorities& { return review_.workspace_review(); }}),
        review_(*this),
        rewind_pages_(std::make_unique<RewindPages>(tab_registry())) {}

  // The tabs' builds and saves, the delayed removals and the events on their way reach
  // the review page and the files, which go before the ends do.
  ~RewindOwners() override {
    tab_steps().WaitTabTasks();
    tab_ends().removal_steps().WaitSessionCleanups();
    events().WaitSinkEmits();
  }

  // Named as the App names them, so a test reads the same over either.
  WorkspaceFiles& workspace_files() { return review_.workspace_files(); }
  WorkspaceReviewPage& workspace_review() { return review_.workspace_review(); }
  RewindPages& rewind_pages() { return *rewind_pages_; }

  // The page methods of the ends, the files, the review page and the rewind pages, as
  // the App binds them.
  shell::Methods Methods() {
    shell::Methods m = TabEndsOwners::Methods();
    review_.AddMethods(m);
    rewind_pages_->AddMethods(m);
    return m;
  }

 private:
  ReviewParts review_;
  std::unique_ptr<RewindPages> rewind_pages_;
};

}  // namespace kestrune::desktop::testing
