// What the preview and the apply of a review delivery share inside the package: the
// bounds of their git commands, the repository facts a plan records, and the proofs
// that a plan still holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "checkpoint/records.h"
#include "desktop/workspace/review_delivery.h"
#include "desktop/workspace/workspace_changes_git.h"
#include "desktop/workspace/workspace_changes_root.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

inline constexpr int64_t kReviewGitSmallOutput = 64 * 1024;
inline constexpr int64_t kReviewGitCommandOutput = 1024 * 1024;
inline constexpr int64_t kReviewGitListingOutput = 4 * 1024 * 1024;

inline std::chrono::nanoseconds ReviewGitTimeout(const ReviewDeliveryHooks& hooks, std::string_view step = "") {
  return hooks.git_timeout ? hooks.git_timeout(step) : kReviewGitTimeout;
}

// One git command of the review: its arguments, output bound and time bound,
// variables for this run (the private index), settings that config computes from
// what git reports through the maker it is given, and arguments after args that
// name the git that runs (its absolute path).
struct ReviewGitCall {
  std::vector<std::string> args;
  std::function<std::vector<std::string>(const std::string& git)> args_for_git;
  // When set, this program (found outside the workspace as git is) runs in git's
  // place with args alone, in the same directory and with the same environment.
  std::string program;
  int64_t limit = kReviewGitSmallOutput;
  std::vector<std::pair<std::string, std::string>> env;
  std::function<Result<std::vector<std::pair<std::string, std::string>>>(const WorkspaceGitCommandMaker& make)> config;
  std::chrono::nanoseconds timeout = kReviewGitTimeout;
  // A lock git holds as long as it runs (given as its descriptor 3), so that a git
  // that outlives a killed delivery keeps the delivery's record locked until it ends.
  int hold = -1;
};
Result<std::string> ReviewGitRun(const WorkspaceChangeRoot& root, const ReviewGitCall& call);

// Where a push goes as git itself resolves the remote (its URL or push URLs, with
// insteadOf and pushInsteadOf applied). Over git's local transport (a path,
// "file://", "." for this repository) the receiving git runs on this computer, in a
// repository that its own files configure, and without the settings this program
// gives git: git drops them for it.
struct ReviewPushRoute {
  std::vector<std::string> urls;
  bool local = false;
};
// Whether git 2.39 reaches url over its local transport: not a remote helper
// ("<scheme>::..."), and either "file://" or no "scheme://" and no colon before the
// first slash (which would make it "host:path" for ssh).
bool ReviewPushURLIsLocal(std::string_view url);
// The route of a push to remote; an error for a remote that git would not name one
// way (addresses of both kinds, or ones no line can carry).
Result<ReviewPushRoute> ReviewPushRouteOf(const WorkspaceChangeRoot& root, std::string_view remote,
                                          std::chrono::nanoseconds timeout);
// The filter drivers of the configuration (the output of "config --list
// --show-scope --show-origin -z") whose programs are git-lfs: a push of a
// repository that stores files through one of them uploads the large files its
// commits point to, as git-lfs's own pre-push hook would.
Result<std::vector<std::string>> ReviewGitLfsDrivers(std::string_view listing);

// The command (a shell command line, as git runs it) that serves service
// ("receive-pack", "upload-pack") in a repository reached over the local transport:
// the git at git_path with the settings that keep the target repository from running
// anything it names, given on the command line, which git then hands to every git
// the serving one starts.
std::string ReviewLocalGitService(std::string_view git_path, std::string_view service);

// The settings a push runs with beyond the runner's: the transports the route needs
// (only the local one for a local route, only the network ones otherwise, so that a
// push git would route differently is refused by git), and every program-naming
// setting that the repository's own files set replaced by the user's own value (or
// a plain default). listing is the output of "config --list --show-scope
// --show-origin -z".
Result<std::vector<std::pair<std::string, std::string>>> ReviewPushConfigOverrides(std::string_view listing,
                                                                                   bool local);
Result<std::vector<std::pair<std::string, std::string>>> ReviewPushConfig(const WorkspaceGitCommandMaker& make,
                                                                          bool local);

// A reviewed path as git takes it: literally, so that "*" or ":(top)x" names one file.
std::string ReviewLiteralPathspec(std::string_view path);
// args, "--" and the paths as literal pathspecs.
std::vector<std::string> ReviewPathspecArgs(std::vector<std::string> args, const std::vector<std::string>& paths);
// The trimmed output of a command bounded to 64 KiB.
Result<std::string> ReviewGitTrimmed(const WorkspaceChangeRoot& root, const std::vector<std::string>& args,
                                     std::chrono::nanoseconds timeout);
// Where the workspace lies below the top of its repository ("" at the top).
Result<std::string> ReviewGitPrefix(const WorkspaceChangeRoot& root, std::chrono::nanoseconds timeout);

// The plan no longer holds, said to the person in the interface's language and still
// kErrReviewDeliveryPlanStale by its cause: bare, for what changed since the preview
// (why, an entry), or for an error that stopped the proof (cause, said as its own
// words say it). In English the words the plan's refusals always had.
Error ReviewPlanStale();
Error ReviewPlanStale(const i18n::Text& why);
Error ReviewPlanStale(const Error& cause);

// The staged or committed paths are not the plan's, said in the interface's language
// and still kErrReviewDeliveryPathSetChanged by its cause.
Error ReviewPathSetChanged();

// The current branch cannot be pushed: it names no remote or reference a push can
// take, or its remote no address.
Error ReviewNoPushTarget();

struct ReviewRepositoryFacts {
  std::string branch;
  std::string head;
};
// The checked-out branch and the commit HEAD names; "detached HEAD cannot be
// delivered" without a branch, git's error without a commit.
Result<ReviewRepositoryFacts> ReviewRepositoryHead(const WorkspaceChangeRoot& root, std::chrono::nanoseconds timeout);

// Whether every path staged in the repository's own index is one of stage_paths
// (sorted).
Error ValidateReviewDeliveryStagedSubset(const WorkspaceChangeRoot& root, std::string_view prefix,
                                         const std::vector<std::string>& stage_paths,
                                         std::chrono::nanoseconds timeout);

struct ReviewReadFile {
  std::string bytes;
  checkpoint::Fingerprint fingerprint;
};
// A reviewed file read through the root, 4 MiB at most; absent is no error.
Result<ReviewReadFile> ReadReviewFile(const WorkspaceChangeRoot& root, std::string_view path);

// Every reviewed file still has the content the plan recorded; bytes, when given,
// receives the content of each existing one.
Error RevalidateReviewDeliveryFingerprints(const WorkspaceChangeRoot& root, const ReviewDeliveryPlan& plan,
                                           std::map<std::string, std::string>* bytes);
// Every fact of the plan again: expiry, staged changes, HEAD, branch, statuses,
// contents and push target.
Error RevalidateReviewDeliveryPlan(const WorkspaceChangeRoot& root, std::string_view prefix,
                                   const ReviewDeliveryPlan& plan, ReviewClock::time_point now,
                                   std::chrono::nanoseconds timeout);

// What a delivery is about to do to the branch and the person's index, kept in the
// repository's git folder from just before the branch moves until the index holds the
// commit (review_delivery_recovery.cpp).
struct ReviewDeliveryIntent {
  std::string branch;
  std::string head;    // the branch before
  std::string commit;  // the branch after
  std::vector<std::string> paths;  // the staged paths, workspace-relative and sorted
  std::string index_before;        // "ls-files --stage -z --full-name" of them in the person's index
};

// The hold on a work tree's delivery record: an advisory lock on the owner file
// beside it, which a live delivery keeps from before it writes the record until
// after it removes it, so a start or another process never finishes a live one.
class ReviewDeliveryIntentLock {
 public:
  ReviewDeliveryIntentLock() = default;
  ~ReviewDeliveryIntentLock();
  ReviewDeliveryIntentLock(ReviewDeliveryIntentLock&& other) noexcept;
  ReviewDeliveryIntentLock& operator=(ReviewDeliveryIntentLock&&) = delete;
  // false when another delivery holds it (only without waiting).
  bool Held() const { return fd_ >= 0; }
  // The lock's descriptor, for a git of the delivery to hold it too; -1 when not Held.
  int HolderFd() const { return fd_; }

 private:
  friend Result<ReviewDeliveryIntentLock> LockReviewDeliveryIntent(const WorkspaceChangeRoot&, bool,
                                                                   std::chrono::nanoseconds, std::chrono::nanoseconds);
  friend Error WriteReviewDeliveryIntent(const ReviewDeliveryIntentLock&, const ReviewDeliveryIntent&);
  friend void DropReviewDeliveryIntent(const ReviewDeliveryIntentLock&);
  friend Error FinishInterruptedReviewDelivery(const WorkspaceChangeRoot&, const ReviewDeliveryIntentLock&,
                                               std::chrono::nanoseconds);
  std::string path_;
  int fd_ = -1;
};

// The lock of root's record; without wait, a lock not Held when a live delivery has it.
// With patience, a lock held elsewhere is waited for that long before it is given up:
// the gits a killed delivery started hold it while they run on.
Result<ReviewDeliveryIntentLock> LockReviewDeliveryIntent(const WorkspaceChangeRoot& root, bool wait,
                                                          std::chrono::nanoseconds timeout,
                                                          std::chrono::nanoseconds patience = {});
// Writes the record whole (the old one or the new one, never a mix).
Error WriteReviewDeliveryIntent(const ReviewDeliveryIntentLock& lock, const ReviewDeliveryIntent& intent);
// Removes the record; a failure is logged, and the next start finds nothing left to do.
void DropReviewDeliveryIntent(const ReviewDeliveryIntentLock& lock);
// The person's index entries for paths, as the record keeps them.
Result<std::string> ReviewOwnIndexBefore(const WorkspaceChangeRoot& root, const std::vector<std::string>& paths,
                                         std::chrono::nanoseconds timeout);
// Finishes what a killed delivery left: when the branch is checked out at the
// recorded commit, the recorded paths whose index entries are still as they were
// before the delivery get the commit's content; then the record goes. A branch that
// never moved or has moved on only loses the record. On a git failure the record
// stays for the next try.
Error FinishInterruptedReviewDelivery(const WorkspaceChangeRoot& root, const ReviewDeliveryIntentLock& lock,
                                      std::chrono::nanoseconds timeout);

}  // namespace kestrune::desktop
