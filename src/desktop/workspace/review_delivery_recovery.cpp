// The record that makes a delivery's branch move and the refresh of the person's
// index one step across a crash. Just before the branch moves, the delivery writes
// what it is about to do into the repository's git folder, beside the index it will
// refresh; once the index holds the commit the record goes. A delivery killed in
// between leaves the record, and the next start, preview or delivery finishes the
// refresh: otherwise the index would hold the content from before the commit, every
// later delivery would be refused for staged changes, and a commit made in a
// terminal would carry the reversal.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "base/json.h"
#include "base/json_table.h"
#include "base/log.h"
#include "base/strings.h"
#include "desktop/workspace/review_delivery_internal.h"
#include "desktop/workspace/workspace_git_history.h"
#include "fileutil/atomic_write.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {

namespace {

constexpr std::string_view kIntentName = "kestrune-review-delivery";

struct IntentRecord {
  int64_t version = 1;
  std::string branch;
  std::string head;
  std::string commit;
  std::vector<std::string> paths;
  std::string index_before;
};

constexpr auto kIntentFields = json::Fields(
    json::Field{"version", &IntentRecord::version}, json::Field{"branch", &IntentRecord::branch},
    json::Field{"head", &IntentRecord::head}, json::Field{"commit", &IntentRecord::commit},
    json::Field{"paths", &IntentRecord::paths}, json::Field{"indexBefore", &IntentRecord::index_before});

// "ls-files --stage -z" output by name: "<mode> <blob> <stage>" of each entry (a
// conflicted path has several).
std::map<std::string, std::string> IndexEntriesOf(std::string_view listing) {
  std::map<std::string, std::string> entries;
  for (const std::string& record : strings::Split(listing, std::string_view("\0", 1))) {
    size_t tab = record.find('\t');
    if (record.empty() || tab == std::string::npos) continue;
    std::string& entry = entries[record.substr(tab + 1)];
    if (!entry.empty()) entry += ';';
    entry += record.substr(0, tab);
  }
  return entries;
}

// The entries of the person's own index for paths, by name from the top.
Result<std::map<std::string, std::string>> OwnIndexEntries(const WorkspaceChangeRoot& root,
                                                           const std::vector<std::string>& paths,
                                                           std::chrono::nanoseconds timeout, std::string* raw) {
  std::string out = TRY(ReviewGitOutputForRootWithEnv(
      root, kReviewGitListingOutput, {}, ReviewPathspecArgs({"ls-files", "--stage", "-z", "--full-name"}, paths),
      timeout));
  std::map<std::string, std::string> entries = IndexEntriesOf(out);
  if (raw != nullptr) *raw = std::move(out);
  return entries;
}

}  // namespace

Result<ReviewDeliveryIntentLock> LockReviewDeliveryIntent(const WorkspaceChangeRoot& root, bool wait,
                                                          std::chrono::nanoseconds timeout,
                                                          std::chrono::nanoseconds patience) {
  // Beside this work tree's own index: a linked work tree has its own index and its
  // own record.
  std::string path = TRY(ReviewGitTrimmed(
      root, {"rev-parse", "--path-format=absolute", "--git-path", std::string(kIntentName)}, timeout));
  if (path.empty() || path.front() != '/') return Fail(i18n::SayError(i18n::text::kReviewDeliveryRecordPathFmt, path));
  ReviewDeliveryIntentLock lock;
  lock.path_ = path + ".json";
  const std::string owner = path + ".owner";
  lock.fd_ = ::open(owner.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock.fd_ < 0)
    return Fail(i18n::SayError(i18n::text::kReviewDeliveryRecordOpenFmt, owner, fileutil::SystemErrnoError(errno)));
  // flock waits without a bound or not at all: a wait with patience asks again until
  // its end.
  const auto until = std::chrono::steady_clock::now() + patience;
  int rc;
  for (;;) {
    rc = ::flock(lock.fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    if (rc == 0 || errno == EINTR) {
      if (rc == 0) break;
      continue;
    }
    if (wait || errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (rc != 0) {
    if (!wait && errno == EWOULDBLOCK) {
      // A live delivery of another process (or thread) is at work; its record is its own.
      ::close(lock.fd_);
      lock.fd_ = -1;
      return lock;
    }
    return Fail(i18n::SayError(i18n::text::kReviewDeliveryRecordLockFmt, owner, fileutil::SystemErrnoError(errno)));
  }
  return lock;
}

Error WriteReviewDeliveryIntent(const ReviewDeliveryIntentLock& lock, const ReviewDeliveryIntent& intent) {
  if (!lock.Held()) return Error::New("review delivery record: not locked");
  IntentRecord record{1, intent.branch, intent.head, intent.commit, intent.paths, intent.index_before};
  Json j;
  json::Encode(j, record, kIntentFields);
  std::string data = TRY(Marshal(j));
  if (Error err = fileutil::AtomicWriteFile(lock.path_, data, 0600))
    return i18n::SayError(i18n::text::kReviewDeliveryRecordFmt, err);
  return {};
}

void DropReviewDeliveryIntent(const ReviewDeliveryIntentLock& lock) {
  if (!lock.Held()) return;
  if (::unlink(lock.path_.c_str()) != 0 && errno != ENOENT)
    log::Warn("desktop: review delivery record could not be removed",
              {{"path", lock.path_}, {"err", std::string(std::strerror(errno))}});
}

Result<std::string> ReviewOwnIndexBefore(const WorkspaceChangeRoot& root, const std::vector<std::string>& paths,
                                         std::chrono::nanoseconds timeout) {
  std::string raw;
  TRY(OwnIndexEntries(root, paths, timeout, &raw));
  return raw;
}

Error FinishInterruptedReviewDelivery(const WorkspaceChangeRoot& root, const ReviewDeliveryIntentLock& lock,
                                      std::chrono::nanoseconds timeout) {
  if (!lock.Held()) return {};
  int fd = ::open(lock.path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT ? Error{}
                           : i18n::SayError(i18n::text::kReviewDeliveryRecordFmt, fileutil::SystemErrnoError(errno));
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() > size_t(kReviewGitListingOutput)) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);

  IntentRecord record;
  auto parsed = ParseJson(text);
  Error bad = parsed ? json::Decode(*parsed, &record, kIntentFields, "ReviewDeliveryIntent") : parsed.error();
  if (!bad && (record.version != 1 || !WorkspaceGitCommitIDValid(record.head) ||
               !WorkspaceGitCommitIDValid(record.commit) || record.branch.empty() || record.paths.empty()))
    bad = Error::New("unexpected record");
  std::vector<std::string> paths;
  if (!bad) {
    auto normal = NormalizeReviewDeliveryPaths(root.Base(), record.paths);
    if (!normal || *normal != record.paths) bad = normal ? Error::New("unexpected paths") : normal.error();
  }
  if (bad) {
    // Written whole or not at all, so only a hand could make it so; it promises nothing.
    log::Warn("desktop: review delivery record is unreadable and was removed", {{"err", bad}});
    DropReviewDeliveryIntent(lock);
    return {};
  }

  auto branch = ReviewGitTrimmed(root, {"branch", "--show-current"}, timeout);
  if (!branch) return i18n::SayError(i18n::text::kReviewFinishInterruptedFmt, branch.error());
  auto tip = ReviewGitTrimmed(
      root, {"rev-parse", "--verify", "--quiet", "--end-of-options", "refs/heads/" + record.branch + "^{commit}"},
      timeout);
  // The branch never moved (killed before it), or the person has moved on: another
  // branch checked out, or commits since. In both the index is theirs again.
  if (*branch != record.branch || !tip || *tip != record.commit) {
    DropReviewDeliveryIntent(lock);
    return {};
  }
  // Only entries still as they were before the delivery: one the person staged since
  // (or the refresh already wrote) stays.
  std::map<std::string, std::string> before = IndexEntriesOf(record.index_before);
  auto now = OwnIndexEntries(root, record.paths, timeout, nullptr);
  if (!now) return i18n::SayError(i18n::text::kReviewFinishInterruptedFmt, now.error());
  auto prefix = ReviewGitPrefix(root, timeout);
  if (!prefix) return i18n::SayError(i18n::text::kReviewFinishInterruptedFmt, prefix.error());
  std::map<std::string, std::string> before_rel, now_rel;
  for (auto& [name, entry] : before) before_rel[ReviewGitPathFromTop(*prefix, name)] = entry;
  for (auto& [name, entry] : *now) now_rel[ReviewGitPathFromTop(*prefix, name)] = entry;
  std::vector<std::string> stale;
  for (const std::string& p : record.paths) {
    auto b = before_rel.find(p);
    auto n = now_rel.find(p);
    if ((b == before_rel.end() ? "" : b->second) == (n == now_rel.end() ? "" : n->second)) stale.push_back(p);
  }
  if (!stale.empty()) {
    ReviewGitCall call;
    call.args = ReviewPathspecArgs({"reset", "--quiet", record.commit}, stale);
    call.limit = kReviewGitCommandOutput;
    call.timeout = timeout;
    auto reset = ReviewGitRun(root, call);
    if (!reset) return i18n::SayError(i18n::text::kReviewFinishInterruptedFmt, reset.error());
    log::Info("desktop: a review delivery's index refresh was finished",
              {{"commit", record.commit}, {"files", int64_t(stale.size())}});
  }
  DropReviewDeliveryIntent(lock);
  return {};
}

}  // namespace kestrune::desktop
