// Delivering reviewed files as one commit. A preview checks the user's selection
// against the repository and keeps a single-use plan of everything the commit will
// rest on (HEAD, branch, push target, each file's status and content); the apply
// proves all of it again under the workspace's mutation lease, stages exactly the
// reviewed paths into a private index seeded from that HEAD, commits from it, moves
// the branch only from the recorded HEAD, brings the user's index up to date for the
// delivered paths, and optionally pushes.
//
//   WorkspaceReviewPage& review = app.workspace_review();
//   ReviewDeliveryPreview p = TRY(review.PreviewReviewDelivery(tab, {"a.txt"}, "Fix a", false));
//   ReviewDeliveryResult r = TRY(review.ApplyReviewDelivery(tab, p.plan_id));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "checkpoint/records.h"

namespace kestrune::desktop {

class WorkspaceChangeRoot;

inline const Error kErrReviewDeliveryPlanStale = Error::New("review delivery plan is stale");
inline const Error kErrReviewDeliveryPathSetChanged = Error::New("review delivery path set changed");

inline constexpr size_t kReviewDeliveryPlanLimit = 64;
inline constexpr std::chrono::seconds kReviewDeliveryPlanLifetime{300};
inline constexpr std::chrono::seconds kReviewGitTimeout{30};
inline constexpr size_t kReviewCommitMessageLimit = 200;

struct ReviewDeliveryFileView {
  std::string path;
  std::string old_path;
  std::string status;
  int64_t additions = 0;
  int64_t deletions = 0;
  bool binary = false;
};

struct ReviewDeliveryPreview {
  std::string plan_id;
  std::string message;
  std::string branch;
  std::string remote;
  bool push = false;
  std::vector<ReviewDeliveryFileView> files;
  int64_t additions = 0;
  int64_t deletions = 0;
  int64_t expires_at = 0;  // Unix milliseconds
};

struct ReviewDeliveryResult {
  std::string commit_hash;
  std::string branch;
  std::string remote;
  bool pushed = false;
  std::string error;   // "index-refresh-failed" or "push-failed"
  std::string detail;  // why, in git's words when it gave any
};

void to_json(Json& j, const ReviewDeliveryFileView& v);
void to_json(Json& j, const ReviewDeliveryPreview& v);
void to_json(Json& j, const ReviewDeliveryResult& v);

using ReviewClock = std::chrono::system_clock;

struct ReviewDeliveryPlan {
  std::string id;
  std::string tab_id;
  std::string root_path;
  std::string root_identity;
  std::string head;
  std::string branch;
  std::string remote;
  std::string merge_ref;
  // The push URLs git resolves the remote to, and whether they are reached over the
  // local transport.
  std::vector<std::string> push_urls;
  bool push_local = false;
  std::string message;
  bool push = false;
  std::vector<std::string> paths;
  std::vector<std::string> stage_paths;
  std::map<std::string, std::string> status;
  std::map<std::string, checkpoint::Fingerprint> fingerprints;
  ReviewClock::time_point created_at;
  ReviewClock::time_point expires_at;
};

// The plans of all tabs: at most 64, each for 300 seconds and taken at most once.
// Its mutex is the innermost lock and held only inside Put and Take.
class ReviewDeliveryPlanCache {
 public:
  void Put(ReviewDeliveryPlan plan);
  // The plan leaves the cache whatever its application then does.
  std::optional<ReviewDeliveryPlan> Take(std::string_view id);
  ReviewClock::time_point Clock() const;
  // For tests: a replaced clock.
  void SetClock(std::function<ReviewClock::time_point()> now);

 private:
  void PurgeLocked(ReviewClock::time_point now);

  mutable std::mutex mu_;
  std::map<std::string, ReviewDeliveryPlan, std::less<>> entries_;
  std::vector<std::string> order_;
  std::function<ReviewClock::time_point()> now_;
};

// Points where tests fail or stall a step; unset in the program.
struct ReviewDeliveryHooks {
  // Replaces the 30-second bound of the git commands of a step ("" for those of the
  // preview and the revalidation).
  std::function<std::chrono::nanoseconds(std::string_view step)> git_timeout = {};
  // Runs with the name of each apply step ("seed", "stage", "fingerprints", "publish",
  // ...) just before it, under the lease.
  std::function<void(std::string_view step)> before_step = {};
  // Runs with the private index directory once it exists.
  std::function<void(const std::string& dir)> index_dir_made = {};
};

// "review-" and 32 lower-case hexadecimal digits from the secure random source.
std::string NewReviewDeliveryPlanID();
// 0 for no bytes; else the line feeds, and one more when the last byte is not one.
int64_t CountReviewTextLines(std::string_view bytes);
// Whether a commit message (already trimmed) may be used: at most 200 code points,
// no NUL, CR or LF. Its errors are "commit message is required" and "commit message
// is invalid".
Error CheckReviewCommitMessage(std::string_view message);
// The reviewed paths workspace-relative, unique and sorted; "workspace change path
// is protected" for one that is empty, outside base, refused by the path rule or not
// local; "no reviewed files selected" for none.
Result<std::vector<std::string>> NormalizeReviewDeliveryPaths(std::string_view base,
                                                              const std::vector<std::string>& paths);
// A name git printed from the top of the repository made workspace-relative for a
// workspace at prefix below the top; "" for one outside the workspace.
std::string ReviewGitPathFromTop(std::string_view prefix, std::string_view name);
// Whether the NUL-separated names git printed from the top are exactly expected.
Error ValidateReviewDeliveryPathSet(std::string_view base, std::string_view prefix, std::string_view nul_names,
                                    const std::vector<std::string>& expected);
// git for the review inside the pinned root with the runner's cleaned environment,
// extra variables for this one run, a time bound and an output bound; the deadline
// error when the bound passed, whatever git returned.
Result<std::string> ReviewGitOutputForRootWithEnv(const WorkspaceChangeRoot& root, int64_t limit,
                                                  const std::vector<std::pair<std::string, std::string>>& extra,
                                                  const std::vector<std::string>& args,
                                                  std::chrono::nanoseconds timeout = kReviewGitTimeout);

}  // namespace kestrune::desktop
