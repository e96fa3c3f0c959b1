// Restore previews: the plan of a code rewind to a turn, built from the journal's
// first before-state of each path and its last receipt, checked against the files as
// they are now, and kept (bound to the journal generation) until it is applied.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/filepath.h"
#include "base/strings.h"
#include "checkpoint/store.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/os_error.h"

namespace kestrune::checkpoint {
namespace {

// Lower-cased and cleaned, so "README.md" and "./readme.md" give one key. The key serves
// comparison only; files are opened and reported under their own spelling.
std::string restorePathCaseKey(std::string_view path) { return strings::ToLower(filepath::Clean(path)); }

// An empty string means no conflict, which includes a file expected absent that is absent. The
// missing expectation is tested first because every later test dereferences it.
std::string Classify(const std::optional<Fingerprint>& expected, const Fingerprint& observed) {
  if (!expected) return std::string(kConflictUnknownPostState);
  if (expected->exists && !observed.exists) return std::string(kConflictDeleted);
  if (expected->exists && !(*expected == observed)) return std::string(kConflictModified);
  if (!expected->exists && observed.exists) return std::string(kConflictCreated);
  return "";
}

}  // namespace

// Brings journal paths to one cleaned spelling relative to the root, so PreviewRestore can use
// them as map keys and two spellings of a file become one item.
Result<std::string> Store::canonicalRestorePath(std::string_view path) const {
  if (strings::TrimSpace(root_).empty()) return Fail(SaidError(i18n::text::kErrCheckpointRestoreNoRoot));
  std::string abs = TRY(safePath(root_, path));
  auto rel = filepath::Rel(filepath::Clean(root_), abs);
  // Rel can succeed and still give a path that climbs out, such as "../x", so its result is tested
  // as well.
  if (!rel || (*rel != "." && !fileutil::IsLocal(*rel))) {
    return Fail(SaidError(i18n::text::kErrCheckpointPathEscapesFmt, path, root_));
  }
  return filepath::Clean(*rel);
}

// Refuses paths that could lead to one file in three ways: names equal but for case, a symlink
// along the way, or one file under two names. Callers pass distinct paths: an exact repeat gets
// through the case check, but if the file exists it is then reported as the same file as itself.
Error Store::validateRestorePathAliases(const std::vector<std::string>& paths) const {
  std::map<std::string, std::string> keys;
  for (const auto& p : paths) {
    auto [it, inserted] = keys.emplace(restorePathCaseKey(p), p);
    if (!inserted && it->second != p)
      return SaidError(i18n::text::kErrRestorePathsAmbiguousFmt, it->second, p);
  }
  // Returning before the root is opened lets a plan without items, as PreviewRestoreAuthority
  // makes, pass with no look at the disk.
  if (paths.empty()) return {};
  auto root = fileutil::Root::Open(filepath::Clean(root_));
  if (!root) return SaidError(i18n::text::kErrCheckpointOpenRootFmt, root_, root.error());
  struct Known {
    std::string path;
    struct stat st;
  };
  std::vector<Known> known;
  for (const auto& p : paths) {
    std::string clean = filepath::Clean(p), prefix;
    bool missing = false;
    for (const auto& part : strings::Split(clean, "/")) {
      if (part.empty() || part == ".") continue;
      prefix = prefix.empty() ? std::string(part) : prefix + "/" + std::string(part);
      struct stat st {};
      // Each prefix is examined without following links: for "real/f.txt" first "real", then
      // "real/f.txt". The last component is included, so a file that is itself a symlink is
      // refused too.
      if (fstatat(root->fd(), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
          // A missing path is normal here, since the rewind may have to recreate it. It has no
          // file to compare with the others.
          missing = true;
          break;
        }
        return SaidError(i18n::text::kErrRestoreInspectComponentFmt, prefix,
                         fileutil::PathError("lstat", prefix, errno));
      }
      if (S_ISLNK(st.st_mode)) return SaidError(i18n::text::kErrRestorePathTraversesSymlinkFmt, p, prefix);
    }
    if (missing) continue;
    struct stat st {};
    if (fstatat(root->fd(), clean.c_str(), &st, 0) != 0) {
      if (errno == ENOENT) continue;
      return SaidError(i18n::text::kErrRestoreInspectPathFmt, p, fileutil::PathError("stat", clean, errno));
    }
    // Hard links differ in name and pass through no symlink, so only their stat results give them
    // away.
    for (const auto& other : known) {
      if (fileutil::SameFile(other.st, st)) {
        return SaidError(i18n::text::kErrRestorePathsSameFileFmt, other.path, p);
      }
    }
    known.push_back({p, st});
  }
  return {};
}

Result<std::string> Store::restoreTargetBytes(const RestoreItem& item) const {
  // Recorded bytes win over text, which would have to be encoded again. Without either the target
  // is an empty file, not a removal: applyRestoreLocked deals with absent before-states ahead of
  // this call.
  if (item.before.bytes) return *item.before.bytes;
  if (!item.before.content) return std::string();
  std::optional<int> kind = item.before.encoding;
  if (!kind) kind = detectEncoding(item.path);
  return fileutil::encoding::Encode(*item.before.content,
                                    static_cast<fileutil::encoding::Kind>(kind.value_or(0)));
}

// Expects mu_ held and an id not yet stored, because the order list gets a new entry on each call.
void Store::putRestorePlanLocked(const RestorePlan& plan) {
  if (restore_plans_.size() >= kMaxRestorePlans) {
    while (!restore_plan_order_.empty()) {
      std::string oldest = restore_plan_order_.front();
      restore_plan_order_.erase(restore_plan_order_.begin());
      // An id whose plan is already gone frees no room, so the loop goes on until one real plan is
      // evicted.
      if (restore_plans_.erase(oldest) > 0) break;
    }
  }
  restore_plans_[plan.id] = plan;
  restore_plan_order_.push_back(plan.id);
}

// The id is read again after the map entry is erased, so it must not point into the stored plan;
// applyRestoreLocked passes the id of its own copy.
void Store::removeRestorePlanLocked(std::string_view id) {
  if (auto it = restore_plans_.find(id); it != restore_plans_.end()) restore_plans_.erase(it);
  auto it = std::find(restore_plan_order_.begin(), restore_plan_order_.end(), id);
  if (it != restore_plan_order_.end()) restore_plan_order_.erase(it);
}

// The pointer leads into restore_plans_ and holds only while mu_ is held and the plan stays
// stored. A stale plan is removed on discovery, so the first call answers stale and the next one
// not found.
Result<const RestorePlan*> Store::usablePlanLocked(std::string_view id) {
  auto it = restore_plans_.find(id);
  if (it == restore_plans_.end()) return Fail(kErrRestorePlanNotFound);
  if (it->second.generation != generation_) {
    removeRestorePlanLocked(id);
    return Fail(kErrRestorePlanStale);
  }
  return &it->second;
}

Result<RestorePlan> Store::PreviewRestore(int64_t from_turn) {
  std::lock_guard lock(mu_);
  TRY(mutationBlockedLocked());
  bool found = false;
  std::vector<std::string> aliases, order;
  std::map<std::string, FileSnap> before;
  std::map<std::string, std::optional<Fingerprint>> expected;
  auto note = [&](const std::string& p) {
    if (std::find(aliases.begin(), aliases.end(), p) == aliases.end()) aliases.push_back(p);
  };
  for (const auto* cp : allLocked()) {
    // The exact turn must exist; later turns add their files to the plan but do not make up for
    // it.
    if (cp->turn == from_turn) found = true;
    if (cp->turn < from_turn) continue;
    for (const auto& snap : cp->files) {
      std::string p = TRY(canonicalRestorePath(snap.path));
      note(p);
      // The first snapshot met is kept, while receipts below overwrite each other. With turns in
      // order, a file going from 1 to 2 in turn 0 and from 2 to 3 in turn 1 is restored to 1 and
      // expected to be 3 now.
      if (before.emplace(p, snap).second) order.push_back(p);
    }
    for (const auto& receipt : cp->receipts) {
      std::string p = TRY(canonicalRestorePath(receipt.path));
      note(p);
      // A last receipt that failed or has no after-state wipes out an earlier good one, so
      // Classify reports an unknown state rather than trusting old news.
      expected[p] = receipt.succeeded && receipt.after ? receipt.after : std::nullopt;
    }
  }
  if (!found) return Fail(SaidError(i18n::text::kErrCheckpointTurnNotFoundFmt, from_turn));
  TRY(validateRestorePathAliases(aliases));
  RestorePlan plan;
  // Only paths with a snapshot become items. A path known from a receipt alone takes part in the
  // alias check and nothing more.
  for (const auto& p : order) {
    auto observed = fingerprintPath(p);
    if (!observed) return Fail(SaidError(i18n::text::kErrPreviewRestoreFmt, p, observed.error()));
    auto want = expected.contains(p) ? expected[p] : std::nullopt;
    plan.items.push_back(RestoreItem{p, before[p], want, *observed, Classify(want, *observed)});
  }
  plan.id = TRY(newRestorePlanID(random_));
  plan.from_turn = from_turn;
  // usablePlanLocked compares this number with the store's, so an apply that changes files
  // outdates the other plans previewed before it.
  plan.generation = generation_;
  putRestorePlanLocked(plan);
  return plan;
}

// Makes a plan with no items: the turn must exist, but no file is looked at, and applying it
// writes and removes none.
Result<RestorePlan> Store::PreviewRestoreAuthority(int64_t from_turn) {
  std::lock_guard lock(mu_);
  TRY(mutationBlockedLocked());
  auto all = allLocked();
  if (std::none_of(all.begin(), all.end(), [&](const Checkpoint* cp) { return cp->turn == from_turn; })) {
    return Fail(SaidError(i18n::text::kErrCheckpointTurnNotFoundFmt, from_turn));
  }
  RestorePlan plan;
  plan.id = TRY(newRestorePlanID(random_));
  plan.from_turn = from_turn;
  plan.generation = generation_;
  putRestorePlanLocked(plan);
  return plan;
}

// Checks the plan's presence and generation, not the files; a file changed since the preview is
// found only by the apply. It can also drop a plan, since usablePlanLocked removes a stale one.
Error Store::ValidateRestore(std::string_view plan_id) {
  std::lock_guard lock(mu_);
  TRY(mutationBlockedLocked());
  TRY(usablePlanLocked(plan_id));
  return {};
}

}  // namespace kestrune::checkpoint
