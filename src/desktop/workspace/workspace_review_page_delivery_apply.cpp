// The apply of a review delivery: under the workspace's mutation lease every fact of
// the plan is proved again, the reviewed paths are staged into a private index seeded
// from the plan's HEAD, their staged content is proved to be the bytes the plan
// fingerprinted, and the commit made from that index moves the branch only from the
// recorded HEAD. The user's own index is touched only after that, for the delivered
// paths; the push comes last.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/workspace/review_delivery_internal.h"
#include "desktop/workspace/workspace_git_history.h"
#include "desktop/workspace/workspace_review_page.h"
#include "fileutil/atomic_write.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"
#include "mutation/lease.h"
#include "mutation/refusal.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

namespace {

const Error kErrReviewDeliveryUnavailable = Error::New("review delivery is unavailable");
const Error kErrReviewDeliveryRunning = Error::New("review delivery is unavailable while the agent is running");

// A refusal of the apply in the interface's language, still its sentinel by its cause;
// the sentinel itself where the words are the same.
Error Said(const Error& refusal, const i18n::Text& words) {
  std::string said(i18n::Say(words));
  if (said == refusal.Text()) return refusal;
  return Error::Wrap(std::move(said), {refusal});
}

// The delivery unavailable for what stopped it (the record of an earlier delivery, its
// lock), said with that cause's own words.
// A turn runs: a busy refusal, which the page lets go when the turn ends, told by its
// kind since its words are in the interface's language.
Error RunningRefusal() {
  return shell::WithReplyKind(Said(kErrReviewDeliveryRunning, i18n::text::kReviewDeliveryRunning), shell::kBusyReply);
}

Error Unavailable(const Error& cause) {
  Error made = Errorf("%w: %w", kErrReviewDeliveryUnavailable, cause);
  std::string said = i18n::SayF(i18n::text::kReviewDeliveryUnavailableFmt, i18n::SaidCause(cause));
  if (said == made.Text()) return made;
  return Error::Wrap(std::move(said), {std::move(made)});
}

constexpr std::string_view kReviewIndexPrefix = "kestrune-review-index-";
constexpr const char* kReviewIndexOwner = ".owner";
// A folder of an earlier build carries no owner file: it is a killed delivery's once
// it is older than any delivery runs.
constexpr auto kReviewIndexOwnerlessAge = std::chrono::hours(24);

// Removes the folders of killed deliveries from tmp: each live delivery holds a lock
// on the owner file of its own folder, which a dead one no longer does. Best effort.
void SweepDeadReviewIndexDirs(const std::filesystem::path& tmp) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kReviewIndexPrefix)) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const std::string owner = (entry.path() / kReviewIndexOwner).string();
    int fd = ::open(owner.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool dead = false;
    if (fd >= 0) {
      dead = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    } else if (errno == ENOENT) {
      const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
      dead = std::chrono::system_clock::now() - changed > kReviewIndexOwnerlessAge;
    }
    if (dead) std::filesystem::remove_all(entry.path(), ec);
    if (fd >= 0) ::close(fd);
  }
}

// A private folder for the isolated index: made by mkdtemp (mode 0700) so that no
// other user can take or swap its name, held by a lock on its owner file while the
// delivery runs, and removed with everything in it on every way out; a killed
// delivery's folder goes at the next delivery's start.
class ReviewIndexDir {
 public:
  ~ReviewIndexDir() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (owner_ >= 0) ::close(owner_);
  }
  Error Make() {
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return i18n::SayError(i18n::text::kReviewCreateIndexFmt, fileutil::SystemErrnoError(ec.value()));
    SweepDeadReviewIndexDirs(tmp);
    std::string templ = (tmp / (std::string(kReviewIndexPrefix) + "XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr)
      return i18n::SayError(i18n::text::kReviewCreateIndexFmt, fileutil::SystemErrnoError(errno));
    dir_ = templ;
    const std::string owner = dir_ + "/" + kReviewIndexOwner;
    owner_ = ::open(owner.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (owner_ < 0 || ::flock(owner_, LOCK_EX) != 0)
      return i18n::SayError(i18n::text::kReviewCreateIndexFmt, fileutil::SystemErrnoError(errno));
    return {};
  }
  const std::string& Dir() const { return dir_; }
  std::string Index() const { return dir_ + "/index"; }

 private:
  std::string dir_;
  int owner_ = -1;
};

// One step of the apply: the hook of its name first, then the git command.
struct ReviewApplyRun {
  const WorkspaceChangeRoot& root;
  const ReviewDeliveryHooks& hooks;
  std::vector<std::pair<std::string, std::string>> isolated;
  // The record's lock, which every git of the delivery holds while it runs.
  int hold = -1;

  void Step(std::string_view name) const {
    if (hooks.before_step) hooks.before_step(name);
  }
  Result<std::string> Git(std::string_view step, int64_t limit, bool own, std::vector<std::string> args) const {
    Step(step);
    ReviewGitCall call;
    call.args = std::move(args);
    call.limit = limit;
    if (!own) call.env = isolated;
    call.timeout = ReviewGitTimeout(hooks, step);
    call.hold = hold;
    return ReviewGitRun(root, call);
  }
};

// The staged blob of every reviewed file is the one git makes of the bytes the plan
// fingerprinted (through the same attributes), and a rename source, or a reviewed
// deletion, is gone from the index: a file changed and changed back between staging
// and the fingerprint check would otherwise slip its other content in.
Error ProveReviewStagedContent(const ReviewApplyRun& run, const std::vector<std::string>& stage,
                               const std::map<std::string, std::string>& bytes, std::string_view prefix,
                               const std::string& index_dir) {
  auto listed = run.Git("staged-content", kReviewGitListingOutput, false,
                        ReviewPathspecArgs({"ls-files", "--stage", "-z", "--full-name"}, stage));
  if (!listed) return i18n::SayError(i18n::text::kReviewVerifyIndexFmt, listed.error());
  std::map<std::string, std::string> blobs;
  for (const std::string& record : strings::Split(*listed, std::string_view("\0", 1))) {
    // "<mode> <blob> <stage>\t<path>"
    size_t tab = record.find('\t');
    if (record.empty()) continue;
    std::vector<std::string> head = strings::Split(record.substr(0, tab == std::string::npos ? 0 : tab), " ");
    if (tab == std::string::npos || head.size() != 3 || head[2] != "0") return ReviewPathSetChanged();
    std::string rel = ReviewGitPathFromTop(prefix, record.substr(tab + 1));
    if (rel.empty()) return ReviewPathSetChanged();
    blobs[rel] = head[1];
  }
  const Error changed = ReviewPlanStale(i18n::text::kReviewPlanFileContentChanged);
  for (const std::string& p : stage) {
    auto content = bytes.find(p);
    auto blob = blobs.find(p);
    if (content == bytes.end()) {
      if (blob != blobs.end()) return changed;
      continue;
    }
    if (blob == blobs.end()) return changed;
    // git makes the blob of the fingerprinted bytes from a copy in the private folder,
    // through the attributes of the reviewed path.
    const std::string copy = Sprintf("%s/blob-%d", index_dir, int(&p - stage.data()));
    if (Error err = fileutil::AtomicWriteFile(copy, content->second, 0600))
      return i18n::SayError(i18n::text::kReviewVerifyIndexFmt, err);
    auto want = run.Git("staged-content", kReviewGitSmallOutput, false, {"hash-object", "--path=" + p, "--", copy});
    if (!want) return i18n::SayError(i18n::text::kReviewVerifyIndexFmt, want.error());
    if (strings::TrimSpace(*want) != blob->second) return changed;
  }
  return {};
}

// Whether the repository has files that a git-lfs filter stores: only then does the
// user's own push run git-lfs, whose hook the repository got when it started to
// store them.
Result<bool> ReviewStoresThroughGitLfs(const ReviewApplyRun& run) {
  auto listing = run.Git("lfs-upload", kReviewGitListingOutput, true,
                         {"config", "--list", "--show-scope", "--show-origin", "-z"});
  if (!listing) return Fail(listing.error());
  for (const std::string& driver : TRY(ReviewGitLfsDrivers(*listing))) {
    // A driver name that a pathspec cannot carry is taken to be in use.
    if (driver.empty() || driver.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
                              std::string::npos)
      return true;
    auto tracked = run.Git("lfs-upload", kReviewGitSmallOutput, true,
                           {"ls-files", "-z", "--", ":(top,attr:filter=" + driver + ")"});
    if (!tracked || !tracked->empty()) return true;
  }
  return false;
}

}  // namespace

Result<ReviewDeliveryResult> WorkspaceReviewPage::ApplyReviewDelivery(std::string_view tab_id,
                                                                      std::string_view plan_id) {
  std::optional<ReviewDeliveryPlan> taken = review_delivery_plans_->Take(strings::TrimSpace(plan_id));
  if (!taken) return Fail(ReviewPlanStale());
  const ReviewDeliveryPlan plan = std::move(*taken);
  if (strings::TrimSpace(tab_id) != plan.tab_id) return Fail(ReviewPlanStale());

  // The tab as the page names it, read-only flag and lease key under the App lock.
  auto tab_facts = [&](std::shared_ptr<control::SessionAPI>* ctrl, bool* read_only, std::string* lease_key) {
    auto lock = registry_.LockForReading();
    std::shared_ptr<WorkspaceTab> tab = tab_id.empty() ? registry_.TabByIDLocked(registry_.active_id()) : registry_.TabByIDLocked(tab_id);
    if (!tab) return false;
    *ctrl = tab->ctrl;
    *read_only = tab->read_only;
    if (lease_key != nullptr)
      *lease_key = tab->shared_host_key.empty() ? SharedHostKeyForRoot(tab->place.workspace_root)
                                                : tab->shared_host_key;
    return true;
  };
  std::shared_ptr<control::SessionAPI> ctrl;
  bool read_only = false;
  std::string lease_key;
  const bool found = tab_facts(&ctrl, &read_only, &lease_key);
  if (found && read_only) return Fail(i18n::SayError(i18n::text::kErrChannelSessionReadOnly));
  if (!found || !ctrl)
    return Fail(Said(kErrReviewDeliveryUnavailable, i18n::text::kReviewDeliveryUnavailable));
  if (ctrl->Running()) return Fail(RunningRefusal());

  std::shared_ptr<mutation::Lease> lease = shared_hosts_.LookupSharedMutationLease(lease_key);
  if (!lease) return Fail(i18n::SayError(i18n::text::kReviewDeliveryNoAuthority));
  auto held = mutation::Acquire(lease.get(), Context::Background(), "review-delivery");
  if (!held) {
    // Said to the person as the reject says the same block; still the unavailable
    // delivery and the lease's own refusal by its causes.
    return Fail(Error::Wrap(
        i18n::SayF(i18n::text::kReviewDeliveryUnavailableFmt, mutation::SaidRefusalText(held.error())),
        {kErrReviewDeliveryUnavailable, held.error()}));
  }
  // held gives the lease back when the call returns, after the index folder is gone.

  std::shared_ptr<control::SessionAPI> now_ctrl;
  if (!tab_facts(&now_ctrl, &read_only, nullptr) || read_only || now_ctrl != ctrl)
    return Fail(ReviewPlanStale());
  if (ctrl->Running()) return Fail(RunningRefusal());

  auto base = WorkspaceBaseForTab(tab_id);
  if (!base || filepath::Clean(*base) != filepath::Clean(plan.root_path)) return Fail(ReviewPlanStale());
  auto opened = OpenWorkspaceChangeRoot(*base);
  if (!opened) return Fail(i18n::SayError(i18n::text::kReviewOpenWorkspaceFmt, opened.error()));
  const WorkspaceChangeRoot root = std::move(*opened);
  if (root.Identity() != plan.root_identity || !root.StillCurrent()) return Fail(ReviewPlanStale());

  const ReviewDeliveryHooks& hooks = *review_delivery_hooks_;
  const auto timeout = ReviewGitTimeout(hooks);
  TRY(WorkspaceGitTreeIsTheWorkspace(root.Base(), "review delivery"));
  auto prefix = ReviewGitPrefix(root, timeout);
  if (!prefix) return Fail(ReviewPlanStale(prefix.error()));
  // A killed delivery's refresh of the index is finished first; the lock stays held
  // through this delivery's own branch move and refresh.
  auto intent_lock = LockReviewDeliveryIntent(root, true, timeout);
  if (!intent_lock) return Fail(Unavailable(intent_lock.error()));
  if (Error err = FinishInterruptedReviewDelivery(root, *intent_lock, timeout)) return Fail(Unavailable(err));
  if (hooks.before_step) hooks.before_step("revalidate");
  TRY(RevalidateReviewDeliveryPlan(root, *prefix, plan, review_delivery_plans_->Clock(), timeout));

  ReviewIndexDir index;
  TRY(index.Make());
  if (hooks.index_dir_made) hooks.index_dir_made(index.Dir());
  // A git that runs on after this process is killed (each runs in its own session)
  // keeps the record locked until it ends: the next start finishes the record only
  // once nothing of this delivery can still change the index or the branch.
  ReviewApplyRun run{root, hooks, {{"GIT_INDEX_FILE", index.Index()}}, intent_lock->HolderFd()};
  const std::vector<std::string>& stage = plan.stage_paths.empty() ? plan.paths : plan.stage_paths;

  if (auto r = run.Git("seed", kReviewGitCommandOutput, false, {"read-tree", plan.head}); !r)
    return Fail(i18n::SayError(i18n::text::kReviewPrepareIndexFmt, r.error()));
  if (auto r = run.Git("stage", kReviewGitCommandOutput, false, ReviewPathspecArgs({"add", "-A"}, stage)); !r)
    return Fail(i18n::SayError(i18n::text::kReviewStageFilesFmt, r.error()));
  run.Step("fingerprints");
  std::map<std::string, std::string> bytes;
  TRY(RevalidateReviewDeliveryFingerprints(root, plan, &bytes));
  TRY(ProveReviewStagedContent(run, stage, bytes, *prefix, index.Dir()));
  auto names = run.Git("index-names", kReviewGitListingOutput, false,
                       {"diff", "--cached", "--name-only", "--no-renames", "-z", "--", "."});
  if (!names) return Fail(i18n::SayError(i18n::text::kReviewVerifyIndexFmt, names.error()));
  TRY(ValidateReviewDeliveryPathSet(root.Base(), *prefix, *names, stage));

  auto tree = run.Git("tree", kReviewGitSmallOutput, false, {"write-tree"});
  if (!tree) return Fail(i18n::SayError(i18n::text::kReviewWriteTreeFmt, tree.error()));
  const std::string tree_id(strings::TrimSpace(*tree));
  if (!WorkspaceGitCommitIDValid(tree_id)) return Fail(i18n::SayError(i18n::text::kReviewUnexpectedTreeFmt, tree_id));
  // No signing: the signing programs and key commands are the repository's to name.
  auto commit = run.Git("commit", kReviewGitSmallOutput, false,
                        {"commit-tree", "--no-gpg-sign", tree_id, "-p", plan.head, "-m", plan.message});
  if (!commit) return Fail(i18n::SayError(i18n::text::kReviewCreateCommitFmt, commit.error()));
  const std::string commit_id(strings::TrimSpace(*commit));
  if (!WorkspaceGitCommitIDValid(commit_id))
    return Fail(i18n::SayError(i18n::text::kReviewUnexpectedCommitFmt, commit_id));
  auto committed = run.Git("commit-names", kReviewGitListingOutput, true,
                           {"diff-tree", "--root", "--no-commit-id", "--name-only", "--no-renames", "-r", "-z",
                            commit_id});
  if (!committed) return Fail(i18n::SayError(i18n::text::kReviewVerifyCommitFmt, committed.error()));
  TRY(ValidateReviewDeliveryPathSet(root.Base(), *prefix, *committed, stage));

  // What is about to happen is on disk before the branch moves: a delivery killed
  // between the move and the index refresh is finished by the next start.
  run.Step("intent");
  auto index_before = ReviewOwnIndexBefore(root, stage, timeout);
  if (!index_before) return Fail(i18n::SayError(i18n::text::kReviewRecordDeliveryFmt, index_before.error()));
  TRY(WriteReviewDeliveryIntent(*intent_lock, {plan.branch, plan.head, commit_id, stage, *index_before}));
  if (auto r = run.Git("publish", kReviewGitCommandOutput, true,
                       {"update-ref", "-m", "Kestrune review delivery", "refs/heads/" + plan.branch, commit_id,
                        plan.head});
      !r) {
    DropReviewDeliveryIntent(*intent_lock);
    return Fail(i18n::SayError(i18n::text::kReviewPublishCommitFmt, r.error()));
  }

  ReviewDeliveryResult result;
  result.commit_hash = commit_id;
  result.branch = plan.branch;
  result.remote = plan.remote;
  if (auto r = run.Git("refresh", kReviewGitCommandOutput, true,
                       ReviewPathspecArgs({"reset", "--quiet", commit_id}, stage));
      !r) {
    log::Warn("desktop: review delivery index refresh failed", {{"tab", std::string(tab_id)}, {"err", r.error()}});
    // The record stays: the next start or delivery tries the refresh again.
    result.error = "index-refresh-failed";
    result.detail = r.error().Text();
    return result;
  }
  DropReviewDeliveryIntent(*intent_lock);
  if (!plan.push) return result;
  // The large files the commit points to go first, as git-lfs's own pre-push hook
  // sends them (the hooks of the repository never run): the target then never holds
  // a pointer without its object.
  auto lfs = ReviewStoresThroughGitLfs(run);
  // git-lfs is given each address the push goes to under a remote name of its own:
  // the upload-pack command the repository may set for its remote, which git-lfs's
  // look at the remote's references would start (git takes the first one set, so no
  // later setting replaces it), is never read.
  const std::string lfs_remote = "kestrune-lfs-" + Sha256Hex(RandomBytes(16)).substr(0, 16);
  for (const std::string& url : (!lfs || *lfs) ? plan.push_urls : std::vector<std::string>{}) {
    ReviewGitCall upload;
    upload.program = "git-lfs";
    upload.args = {"push", lfs_remote, commit_id};
    upload.limit = kReviewGitListingOutput;
    upload.config = [&, local = plan.push_local](const WorkspaceGitCommandMaker& make)
        -> Result<std::vector<std::pair<std::string, std::string>>> {
      auto pairs = TRY(ReviewPushConfig(make, local));
      pairs.emplace_back("remote." + lfs_remote + ".url", url);
      return pairs;
    };
    upload.timeout = ReviewGitTimeout(hooks, "push");
    Result<std::string> sent = lfs ? ReviewGitRun(root, upload) : Result<std::string>(Fail(lfs.error()));
    if (!sent) {
      log::Warn("desktop: review delivery large-file upload failed",
                {{"tab", std::string(tab_id)}, {"remote", plan.remote}, {"err", sent.error()}});
      result.error = "push-failed";
      result.detail = i18n::SayF(i18n::text::kReviewUploadLargeFilesFmt, sent.error());
      return result;
    }
  }
  run.Step("push");
  ReviewGitCall push;
  // No hook, no tag that the configuration adds, no submodule and no signature: the
  // push carries the one commit to the one reference the preview showed. The
  // receive-pack given here outranks the one the repository names; a server gets the
  // plain one, a repository on this computer one that carries this side's safety.
  // Without --porcelain git tells on standard error which reference the target
  // refused and why, which is what a failed push shows.
  push.args = {"push", "--no-verify", "--no-follow-tags", "--recurse-submodules=no", "--no-signed"};
  push.args_for_git = [&](const std::string& git) -> std::vector<std::string> {
    return {"--receive-pack=" + (plan.push_local ? ReviewLocalGitService(git, "receive-pack") : std::string("git-receive-pack")), "--",
            plan.remote, commit_id + ":" + plan.merge_ref};
  };
  push.limit = kReviewGitListingOutput;
  push.config = [local = plan.push_local](const WorkspaceGitCommandMaker& make) { return ReviewPushConfig(make, local); };
  push.timeout = ReviewGitTimeout(hooks, "push");
  if (auto r = ReviewGitRun(root, push); !r) {
    log::Warn("desktop: review delivery push failed",
              {{"tab", std::string(tab_id)}, {"remote", plan.remote}, {"err", r.error()}});
    result.error = "push-failed";
    result.detail = r.error().Text();
    return result;
  }
  result.pushed = true;
  return result;
}

}  // namespace kestrune::desktop
