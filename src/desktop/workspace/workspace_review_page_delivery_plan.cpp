// The preview of a review delivery: the selection checked against the repository,
// and the single-use plan that records everything the commit will rest on; and the
// proofs that the plan still holds, which the apply runs under the lease.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "desktop/core/lock_order.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/workspace/review_delivery_internal.h"
#include "desktop/workspace/workspace_changes_read.h"
#include "desktop/workspace/workspace_changes_status.h"
#include "desktop/workspace/workspace_git_history.h"
#include "desktop/workspace/workspace_review_page.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

std::string ReviewLiteralPathspec(std::string_view path) {
  return ":(literal)" + std::string(path);
}

std::vector<std::string> ReviewPathspecArgs(std::vector<std::string> args, const std::vector<std::string>& paths) {
  args.push_back("--");
  for (const std::string& p : paths) args.push_back(ReviewLiteralPathspec(p));
  return args;
}

Result<std::string> ReviewGitTrimmed(const WorkspaceChangeRoot& root, const std::vector<std::string>& args,
                                     std::chrono::nanoseconds timeout) {
  std::string out = TRY(ReviewGitOutputForRootWithEnv(root, kReviewGitSmallOutput, {}, args, timeout));
  return std::string(strings::TrimSpace(out));
}

Result<std::string> ReviewGitPrefix(const WorkspaceChangeRoot& root, std::chrono::nanoseconds timeout) {
  std::string out = TRY(ReviewGitTrimmed(root, {"rev-parse", "--show-prefix"}, timeout));
  return std::string(strings::Trim(out, "/"));
}

Error ValidateReviewDeliveryStagedSubset(const WorkspaceChangeRoot& root, std::string_view prefix,
                                         const std::vector<std::string>& stage_paths,
                                         std::chrono::nanoseconds timeout) {
  auto out = ReviewGitOutputForRootWithEnv(root, kReviewGitListingOutput, {},
                                           {"diff", "--cached", "--name-only", "--no-renames", "-z", "--", "."}, timeout);
  if (!out) return i18n::SayError(i18n::text::kReviewInspectStagedFmt, out.error());
  for (const std::string& name : strings::Split(*out, std::string_view("\0", 1))) {
    if (name.empty()) continue;
    std::string rel = NormalizeWorkspaceRelPath(root.Base(), ReviewGitPathFromTop(prefix, name));
    if (!std::binary_search(stage_paths.begin(), stage_paths.end(), rel))
      return i18n::SayError(i18n::text::kReviewStagedOutside);
  }
  return {};
}

Result<ReviewReadFile> ReadReviewFile(const WorkspaceChangeRoot& root, std::string_view path) {
  WorkspaceCandidateRead got =
      ReadWorkspaceCandidateWithOptions(&root, path, kWorkspaceCandidateFileLimit, kWorkspaceCandidateFileLimit, {});
  if (got.err) return Fail(got.err);
  if (got.observation.state == "unknown") return Fail(Error::New("file state unknown"));
  return ReviewReadFile{std::move(got.bytes), got.observation.fingerprint};
}

namespace {

// One file of "diff --numstat -z": added, deleted (both "-" for a binary file) and
// the name from the top of the repository.
struct ReviewNumstat {
  int64_t additions = 0, deletions = 0;
  bool binary = false;
};

bool ParseReviewCount(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

struct ReviewDiffStats {
  std::vector<ReviewDeliveryFileView> files;
  int64_t additions = 0, deletions = 0;
};

Result<ReviewDiffStats> ReviewDeliveryDiffStats(const WorkspaceChangeRoot& root, std::string_view prefix,
                                                const std::vector<std::string>& paths,
                                                const std::map<std::string, std::string>& status,
                                                const std::map<std::string, std::string>& renamed,
                                                std::chrono::nanoseconds timeout) {
  // With -z a name comes as git stores it, never quoted, so no name can pass for another.
  std::string out = TRY(ReviewGitOutputForRootWithEnv(
      root, kReviewGitListingOutput, {},
      ReviewPathspecArgs({"diff", "--numstat", "--no-renames", "--no-ext-diff", "--no-textconv", "-z", "HEAD"}, paths),
      timeout));
  std::map<std::string, ReviewNumstat> stats;
  for (const std::string& record : strings::Split(out, std::string_view("\0", 1))) {
    std::vector<std::string> fields = strings::SplitN(record, "\t", 3);
    if (fields.size() < 3) continue;
    std::string rel = NormalizeWorkspaceRelPath(root.Base(), ReviewGitPathFromTop(prefix, fields[2]));
    if (rel.empty()) continue;
    ReviewNumstat s;
    if (!ParseReviewCount(fields[0], &s.additions) || !ParseReviewCount(fields[1], &s.deletions)) s = {0, 0, true};
    stats[rel] = s;
  }
  ReviewDiffStats result;
  for (const std::string& p : paths) {
    ReviewDeliveryFileView v;
    v.path = p;
    if (auto it = status.find(p); it != status.end()) v.status = it->second;
    if (auto it = renamed.find(p); it != renamed.end()) v.old_path = it->second;
    if (auto it = stats.find(p); it != stats.end()) {
      v.additions = it->second.additions;
      v.deletions = it->second.deletions;
      v.binary = it->second.binary;
    } else if (strings::Contains(v.status, "?")) {
      WorkspaceCandidateRead got = ReadWorkspaceCandidateWithOptions(&root, p, kWorkspaceCandidateFileLimit,
                                                                     kWorkspaceCandidateFileLimit, {});
      if (got.err || got.observation.state != "present") return Fail(i18n::SayError(i18n::text::kReviewReadUntrackedFmt, p));
      if (got.bytes.find('\0') != std::string::npos) v.binary = true;
      else v.additions = CountReviewTextLines(got.bytes);
    }
    result.additions += v.additions;
    result.deletions += v.deletions;
    result.files.push_back(std::move(v));
  }
  return result;
}

Result<std::pair<std::string, std::string>> ReviewPushTarget(const WorkspaceChangeRoot& root,
                                                             std::string_view branch,
                                                             std::chrono::nanoseconds timeout) {
  auto remote = ReviewGitTrimmed(root, {"config", "--get", "branch." + std::string(branch) + ".remote"}, timeout);
  auto merge = ReviewGitTrimmed(root, {"config", "--get", "branch." + std::string(branch) + ".merge"}, timeout);
  // The remote and the reference reach git as one argument and one refspec half: no
  // option ("--receive-pack=...") and no forcing or second refspec may hide in them.
  if (!remote || !merge || remote->empty() || merge->empty() || (*remote)[0] == '-' ||
      !strings::HasPrefix(*merge, "refs/") || merge->find_first_of(":+ \t\n") != std::string::npos)
    return Fail(ReviewNoPushTarget());
  return std::pair{*remote, *merge};
}

}  // namespace

Result<ReviewRepositoryFacts> ReviewRepositoryHead(const WorkspaceChangeRoot& root,
                                                   std::chrono::nanoseconds timeout) {
  ReviewRepositoryFacts facts;
  facts.branch = TRY(ReviewGitTrimmed(root, {"branch", "--show-current"}, timeout));
  if (facts.branch.empty()) return Fail(i18n::SayError(i18n::text::kReviewDetachedHead));
  // --quiet: a branch without a commit is a plain failure, told apart from any other.
  auto head = ReviewGitTrimmed(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", "HEAD^{commit}"}, timeout);
  if (!head) {
    const proc::ExitError* exit = head.error().As<proc::ExitError>();
    if (exit != nullptr && exit->status.code == 1)
      return Fail(i18n::SayError(i18n::text::kReviewBranchWithoutCommitFmt, facts.branch));
    return Fail(head.error());
  }
  facts.head = std::move(*head);
  if (!WorkspaceGitCommitIDValid(facts.head)) return Fail(i18n::SayError(i18n::text::kReviewUnexpectedHeadFmt, facts.head));
  return facts;
}

void WorkspaceReviewPage::FinishInterruptedReviewDeliveries() {
  std::vector<std::string> ids;
  {
    auto lock = registry_.LockForReading();
    ids = registry_.order();
  }
  const auto timeout = ReviewGitTimeout(*review_delivery_hooks_);
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    auto base = WorkspaceBaseForTab(id);
    if (!base || !seen.insert(*base).second) continue;
    auto opened = OpenWorkspaceChangeRoot(*base);
    if (!opened) continue;
    // Only a work tree of its own repository: the record is written in no other.
    if (WorkspaceGitTreeIsTheWorkspace(opened->Base(), "review delivery")) continue;
    // A git of a killed delivery may still be at work on the index or the branch, and
    // holds the lock until it ends: waited for as long as one git may take. A live
    // delivery of another process holding it longer finishes its own record.
    auto intent_lock = LockReviewDeliveryIntent(*opened, false, timeout, timeout);
    if (!intent_lock) continue;  // not a repository, or no git
    if (Error err = FinishInterruptedReviewDelivery(*opened, *intent_lock, timeout))
      log::Warn("desktop: review delivery could not finish an earlier one", {{"tab", id}, {"err", err}});
  }
}

void WorkspaceReviewPage::SetReviewDeliveryHooks(ReviewDeliveryHooks hooks) {
  *review_delivery_hooks_ = std::move(hooks);
}

Result<ReviewDeliveryPreview> WorkspaceReviewPage::PreviewReviewDelivery(std::string_view tab_id,
                                                                         const std::vector<std::string>& paths,
                                                                         std::string_view message_in, bool push) {
  const std::string id(strings::TrimSpace(tab_id));
  if (auto tab = registry_.TabByID(id)) {
    auto lock = registry_.LockForReading();
    if (tab->read_only) return Fail(i18n::SayError(i18n::text::kErrChannelSessionReadOnly));
  }
  const std::string message(strings::TrimSpace(message_in));
  TRY(CheckReviewCommitMessage(message));
  const auto timeout = ReviewGitTimeout(*review_delivery_hooks_);
  std::string base = TRY(WorkspaceBaseForTab(id));
  auto opened = OpenWorkspaceChangeRoot(base);
  if (!opened) return Fail(i18n::SayError(i18n::text::kReviewOpenWorkspaceFmt, opened.error()));
  WorkspaceChangeRoot root = std::move(*opened);

  ReviewDeliveryPlan plan;
  auto normal = NormalizeReviewDeliveryPaths(root.Base(), paths);
  if (!normal && normal.error().Is(kErrWorkspaceChangePathProtected)) {
    // Said to the person in the interface's language, as a reject's protected path
    // is; still the protected path by its cause.
    return Fail(Error::Wrap(std::string(i18n::Say(i18n::text::kWorkspaceChangePathProtected)), {normal.error()}));
  }
  plan.paths = TRY(std::move(normal));
  WorkspaceGitProbe probe = WorkspaceGitStatusForRoot(&root);
  if (probe.err) return Fail(probe.err);
  // A ".git" file or a core.worktree of the workspace's own could make the commit
  // one of another repository, or of files outside the workspace.
  TRY(WorkspaceGitTreeIsTheWorkspace(root.Base(), "review delivery"));
  std::map<std::string, std::string> renamed;
  for (const GitStatusEntry& e : probe.result.entries) {
    plan.status[e.path] = e.status;
    if (!e.old_path.empty()) renamed[e.path] = e.old_path;
  }
  plan.stage_paths = plan.paths;
  for (const std::string& p : plan.paths) {
    if (!plan.status.contains(p)) return Fail(i18n::SayError(i18n::text::kReviewFileNoLongerChangedFmt, p));
    if (auto it = renamed.find(p); it != renamed.end()) plan.stage_paths.push_back(it->second);
  }
  std::sort(plan.stage_paths.begin(), plan.stage_paths.end());
  plan.stage_paths.erase(std::unique(plan.stage_paths.begin(), plan.stage_paths.end()), plan.stage_paths.end());
  const std::string prefix = TRY(ReviewGitPrefix(root, timeout));
  // What a killed delivery left in the person's index would read as their own staged
  // changes. A git of that delivery may still be at work on the index and holds the
  // lock until it ends: waited for as the start does, or this preview would read the
  // index it is about to refresh and refuse the person's files for staged changes. A
  // live delivery of another process holding it longer finishes its own record.
  if (auto intent_lock = LockReviewDeliveryIntent(root, false, timeout, timeout); !intent_lock) {
    log::Warn("desktop: review delivery record unavailable", {{"err", intent_lock.error()}});
  } else if (Error err = FinishInterruptedReviewDelivery(root, *intent_lock, timeout)) {
    log::Warn("desktop: review delivery could not finish an earlier one", {{"err", err}});
  }
  TRY(ValidateReviewDeliveryStagedSubset(root, prefix, plan.stage_paths, timeout));
  ReviewRepositoryFacts facts = TRY(ReviewRepositoryHead(root, timeout));
  plan.branch = facts.branch;
  plan.head = facts.head;
  if (push) {
    std::tie(plan.remote, plan.merge_ref) = TRY(ReviewPushTarget(root, plan.branch, timeout));
    ReviewPushRoute route = TRY(ReviewPushRouteOf(root, plan.remote, timeout));
    plan.push_urls = std::move(route.urls);
    plan.push_local = route.local;
  }
  ReviewDiffStats stats = TRY(ReviewDeliveryDiffStats(root, prefix, plan.paths, plan.status, renamed, timeout));
  for (const std::string& p : plan.paths) {
    auto read = ReadReviewFile(root, p);
    if (!read) return Fail(i18n::SayError(i18n::text::kReviewFileNotVerifiedFmt, p));
    plan.fingerprints[p] = read->fingerprint;
  }
  if (!root.StillCurrent()) return Fail(i18n::SayError(i18n::text::kReviewWorkspaceChangedDuringPreview));

  plan.id = NewReviewDeliveryPlanID();
  plan.tab_id = id;
  plan.root_path = root.Base();
  plan.root_identity = root.Identity();
  plan.message = message;
  plan.push = push;
  plan.created_at = review_delivery_plans_->Clock();
  plan.expires_at = plan.created_at + kReviewDeliveryPlanLifetime;

  ReviewDeliveryPreview preview;
  preview.plan_id = plan.id;
  preview.message = plan.message;
  preview.branch = plan.branch;
  preview.remote = plan.remote;
  preview.push = push;
  preview.files = std::move(stats.files);
  preview.additions = stats.additions;
  preview.deletions = stats.deletions;
  preview.expires_at =
      std::chrono::duration_cast<std::chrono::milliseconds>(plan.expires_at.time_since_epoch()).count();
  review_delivery_plans_->Put(std::move(plan));
  return preview;
}

namespace {

// Whether path still has the content the plan fingerprinted; its bytes when it exists.
Result<std::optional<std::string>> ReviewFileUnchanged(const WorkspaceChangeRoot& root, const ReviewDeliveryPlan& plan,
                                                       const std::string& path) {
  auto read = ReadReviewFile(root, path);
  auto want = plan.fingerprints.find(path);
  if (!read || want == plan.fingerprints.end() || read->fingerprint != want->second)
    return Fail(ReviewPlanStale(i18n::text::kReviewPlanFileContentChanged));
  if (!read->fingerprint.exists) return std::optional<std::string>();
  return std::optional<std::string>(std::move(read->bytes));
}

}  // namespace

Error RevalidateReviewDeliveryFingerprints(const WorkspaceChangeRoot& root, const ReviewDeliveryPlan& plan,
                                           std::map<std::string, std::string>* bytes) {
  for (const std::string& p : plan.paths) {
    std::optional<std::string> content = TRY(ReviewFileUnchanged(root, plan, p));
    if (bytes != nullptr && content) (*bytes)[p] = std::move(*content);
  }
  return {};
}

Error RevalidateReviewDeliveryPlan(const WorkspaceChangeRoot& root, std::string_view prefix,
                                   const ReviewDeliveryPlan& plan, ReviewClock::time_point now,
                                   std::chrono::nanoseconds timeout) {
  if (!(plan.expires_at > now)) return ReviewPlanStale();
  const std::vector<std::string>& stage = plan.stage_paths.empty() ? plan.paths : plan.stage_paths;
  if (Error err = ValidateReviewDeliveryStagedSubset(root, prefix, stage, timeout))
    return ReviewPlanStale(err);
  auto head = ReviewGitTrimmed(root, {"rev-parse", "--verify", "--end-of-options", "HEAD^{commit}"}, timeout);
  if (!head || *head != plan.head) return ReviewPlanStale(i18n::text::kReviewPlanHeadChanged);
  auto branch = ReviewGitTrimmed(root, {"branch", "--show-current"}, timeout);
  if (!branch || *branch != plan.branch) return ReviewPlanStale(i18n::text::kReviewPlanBranchChanged);
  WorkspaceGitProbe probe = WorkspaceGitStatusForRoot(&root);
  if (probe.err) return ReviewPlanStale(probe.err);
  std::map<std::string, std::string> status;
  for (const GitStatusEntry& e : probe.result.entries) status[e.path] = e.status;
  for (const std::string& p : plan.paths) {
    auto now_status = status.find(p);
    auto was = plan.status.find(p);
    if ((now_status == status.end() ? "" : now_status->second) != (was == plan.status.end() ? "" : was->second))
      return ReviewPlanStale(i18n::text::kReviewPlanFileStatusChanged);
    TRY(ReviewFileUnchanged(root, plan, p));
  }
  if (plan.push) {
    auto target = ReviewPushTarget(root, plan.branch, timeout);
    if (!target || target->first != plan.remote || target->second != plan.merge_ref)
      return ReviewPlanStale(i18n::text::kReviewPlanPushTargetChanged);
    auto route = ReviewPushRouteOf(root, plan.remote, timeout);
    if (!route || route->urls != plan.push_urls || route->local != plan.push_local)
      return ReviewPlanStale(i18n::text::kReviewPlanPushTargetChanged);
  }
  return {};
}

}  // namespace kestrune::desktop
