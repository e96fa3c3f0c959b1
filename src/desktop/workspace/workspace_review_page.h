// The page's view of a tab's workspace as the agent left it: git (branches, the
// checkout, history), the change list and the snapshot that authorises the reject of
// one of its hunks, the review of a workspace, session or turn, and the delivery of
// reviewed files as one commit. These decide which hunk may be rejected, which files
// a delivery commits and which work tree a checkout writes into, so each re-checks
// the tab, its root and its controller before it acts.
//
//   WorkspaceReviewPage review(registry, shared_hosts,
//                              {.workspace_base_for_tab = ..., .change_snapshots = ...});
//   WorkspaceChangesView v = review.WorkspaceChanges(tab_id);
//   auto authority = review.ResolveRejectHunkAuthority(tab_id, snapshot_id, hunk_id);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/tabs/reject_hunk_authorities.h"
#include "platform/shell/bridge.h"

namespace kestrune::control {
class SessionAPI;
}  // namespace kestrune::control
namespace kestrune::provenance {
struct RejectSnapshotAuthority;
}  // namespace kestrune::provenance

namespace kestrune::desktop {

struct GitCommitDetailView;
struct GitCommitView;
struct ReviewDeliveryHooks;
class ReviewDeliveryPlanCache;
struct ReviewDeliveryPreview;
struct ReviewDeliveryResult;
class SharedHosts;
class TabRegistry;
struct WorkspaceChangeHooks;
class ReviewWorkspaceWatch;
class WorkspaceChangeSnapshotCache;
struct WorkspaceChangesTargetInfo;
struct WorkspaceChangesView;
struct WorkspaceReviewView;

class WorkspaceReviewPage : public RejectHunkAuthorities {
 public:
  // What the App tells it about its workspaces.
  struct Options {
    // The workspace base of a tab (WorkspaceFiles::WorkspaceBaseForTab).
    std::function<Result<std::string>(std::string_view)> workspace_base_for_tab;
    // The published change snapshots, asked at each use; null when the App has none.
    std::function<WorkspaceChangeSnapshotCache*()> change_snapshots;
    // How an event of the page's goes out ("workspace:files-changed" with the ids of
    // the tabs whose workspace changed on disk); null sends none and watches nothing.
    std::function<void(std::string_view name, Json payload)> emit = nullptr;
  };
  // The checkout and the delivery take the workspace's mutation lease from
  // shared_hosts; both references must outlive the page.
  WorkspaceReviewPage(TabRegistry& registry, SharedHosts& shared_hosts, Options options);
  ~WorkspaceReviewPage();
  WorkspaceReviewPage(const WorkspaceReviewPage&) = delete;
  WorkspaceReviewPage& operator=(const WorkspaceReviewPage&) = delete;

  // Git of a workspace for the page (workspace_review_page_git.cpp). A blank tab id is the
  // active tab; the checkout is only for the active tab's project workspace, only to
  // a branch that GitBranches lists, under the workspace's mutation lease, and only
  // in a work tree its repository owns (not one a planted ".git" file or link, or a
  // moved core.worktree, gives it); submodules keep their checked-out commits.
  Result<std::vector<std::string>> GitBranches();
  Error GitCheckout(std::string_view branch);
  Result<std::vector<GitCommitView>> WorkspaceGitHistory(std::string_view tab_id, std::string_view path);
  Result<GitCommitDetailView> WorkspaceGitCommitDetail(std::string_view tab_id, std::string_view hash,
                                                       std::string_view path);
  // The tab a change request is for, and whether it still has that root and controller.
  WorkspaceChangesTargetInfo WorkspaceChangesTarget(std::string_view tab_id);
  bool WorkspaceChangesTargetCurrent(std::string_view tab_id, std::string_view root,
                                     const control::SessionAPI* ctrl);
  // The change list of a tab (the active one for a blank id) for the scope "session"
  // or "workspace" (any other); never fails, every failure is in the view
  // (workspace_review_page_changes.cpp). Publishes the snapshot that later authorises
  // the reject of one of its hunks.
  WorkspaceChangesView WorkspaceChanges(std::string_view tab_id);
  WorkspaceChangesView WorkspaceChangesScoped(std::string_view tab_id, std::string_view scope);
  // The selective-reject resolver of every build of a tab: a hunk of the tab's current
  // snapshot with two handles freshly proven to reach its pinned root
  // (workspace_review_page_reject_authority.cpp). On error no handle stays open.
  Result<provenance::RejectSnapshotAuthority> ResolveRejectHunkAuthority(std::string_view tab_id,
                                                                         std::string_view snapshot_id,
                                                                         std::string_view hunk_id) override;
  // Observation points of the change list and the resolver; for tests, set before use.
  void SetWorkspaceChangeHooks(WorkspaceChangeHooks hooks);
  // The review of a tab's workspace, its session or one agent turn (a blank tab id is
  // the active tab, a blank scope "turn", a negative turn the latest); never fails,
  // every failure is in the view (workspace_review_page_review.cpp).
  WorkspaceReviewView WorkspaceReview(std::string_view tab_id, std::string_view scope, int64_t turn);
  // Delivery of reviewed files: a checked, single-use plan, then the commit of exactly
  // those files from it under the workspace's mutation lease
  // (workspace_review_page_delivery_plan.cpp, workspace_review_page_delivery_apply.cpp).
  Result<ReviewDeliveryPreview> PreviewReviewDelivery(std::string_view tab_id, const std::vector<std::string>& paths,
                                                      std::string_view message, bool push);
  Result<ReviewDeliveryResult> ApplyReviewDelivery(std::string_view tab_id, std::string_view plan_id);
  // Finishes the index refresh of a delivery killed after it moved the branch, in
  // every tab's workspace; a start runs it once the tabs are back. Never fails: what
  // cannot be finished now waits for the next preview or delivery.
  void FinishInterruptedReviewDeliveries();
  // For tests, set before use.
  void SetReviewDeliveryHooks(ReviewDeliveryHooks hooks);

  // The bound methods above by name, added to m. The change list and the review a
  // page asks for start the watch of their tab's workspace, so that the page hears
  // "workspace:files-changed" when another program changes its files.
  void AddMethods(shell::Methods& m);
  // Whether the workspace of the tab (the active one for a blank id) is watched.
  bool WatchingTabWorkspace(std::string_view tab_id);

 private:
  // The resolver's steps; ResolveRejectHunkAuthority says their stale refusals.
  Result<provenance::RejectSnapshotAuthority> resolveRejectHunkAuthority(std::string_view tab_id,
                                                                         std::string_view snapshot_id,
                                                                         std::string_view hunk_id);
  // Watches the tab's workspace before its view is read, so that no change after the
  // read goes untold.
  void WatchTabWorkspace(std::string_view tab_id);
  // Tells the page of the open tabs whose workspace is root.
  void TellFilesChanged(const std::string& root);
  Result<std::string> WorkspaceBaseForTab(std::string_view tab_id) {
    return options_.workspace_base_for_tab(tab_id);
  }

  TabRegistry& registry_;
  SharedHosts& shared_hosts_;
  Options options_;
  std::unique_ptr<WorkspaceChangeHooks> workspace_change_hooks_;
  std::unique_ptr<ReviewDeliveryPlanCache> review_delivery_plans_;
  std::unique_ptr<ReviewDeliveryHooks> review_delivery_hooks_;
  // Last: its thread, which calls back into the page, ends first.
  std::unique_ptr<ReviewWorkspaceWatch> watch_;
};

}  // namespace kestrune::desktop
