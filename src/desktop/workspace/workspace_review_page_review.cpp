// The review view: the two current scopes as a projection of the change list, and
// the turn scope rebuilt from the checkpoint journal between two provenance
// snapshots, so that a journal that moved on meanwhile never mixes into the view.
#include "desktop/workspace/review_workbench.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/filepath.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/session_api.h"
#include "desktop/core/workspace_files_paths.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/workspace/review_watch.h"
#include "desktop/workspace/workspace_change_inventory.h"
#include "desktop/workspace/workspace_change_selection.h"
#include "desktop/workspace/workspace_changes_git.h"
#include "desktop/workspace/workspace_changes_read.h"
#include "desktop/workspace/workspace_changes_root.h"
#include "desktop/workspace/workspace_git_history.h"
#include "desktop/workspace/workspace_review_page.h"
#include "fileutil/file.h"
#include "fileutil/program_folder.h"
#include "proc/command.h"
#include "provenance/hunks.h"

namespace kestrune::desktop {

// Builds the list of changed files a user reviews, for one of three scopes. For "workspace" and
// "session", WorkspaceReview copies entries from WorkspaceChangesScoped and, where git is ready,
// drops those git no longer sees as changed. For "turn", it pairs each file's snapshot in a
// checkpoint with the state that followed the turn and has BuildHunks diff the two. Both paths add
// up line counts and then clear the preselected flag on program state and ignored files. The
// remaining methods start a folder watch and tell the tabs on a folder that its files changed.
constexpr auto kWorkspaceReviewFileViewFields = json::Fields(
    json::Field{"path", &WorkspaceReviewFileView::path},
    json::Field{"oldPath", &WorkspaceReviewFileView::old_path, json::Omit::kEmpty},
    json::Field{"status", &WorkspaceReviewFileView::status, json::Omit::kEmpty},
    json::Field{"sources", &WorkspaceReviewFileView::sources}, json::Field{"turns", &WorkspaceReviewFileView::turns},
    json::Field{"additions", &WorkspaceReviewFileView::additions},
    json::Field{"deletions", &WorkspaceReviewFileView::deletions},
    json::Field{"currentFingerprint", &WorkspaceReviewFileView::current_fingerprint},
    json::Field{"hunks", &WorkspaceReviewFileView::hunks}, json::Field{"exact", &WorkspaceReviewFileView::exact},
    json::Field{"canReject", &WorkspaceReviewFileView::can_reject},
    json::Field{"unavailableReason", &WorkspaceReviewFileView::unavailable_reason, json::Omit::kEmpty},
    json::Field{"preselected", &WorkspaceReviewFileView::preselected});
void to_json(Json& j, const WorkspaceReviewFileView& v) {
  json::Encode(j, v, kWorkspaceReviewFileViewFields);
}
KESTRUNE_WIRE_RECORD(WorkspaceReviewFileView, kWorkspaceReviewFileViewFields, "WorkspaceReviewFileView");

// Fields with an omit rule vanish from the JSON when empty or zero, so a reader must take a
// missing turn, prompt, gitState, gitBranch or error as that value; stale and partial are written
// even when false.
constexpr auto kWorkspaceReviewViewFields = json::Fields(
    json::Field{"scope", &WorkspaceReviewView::scope},
    json::Field{"turn", &WorkspaceReviewView::turn, json::Omit::kZero},
    json::Field{"prompt", &WorkspaceReviewView::prompt, json::Omit::kEmpty},
    json::Field{"files", &WorkspaceReviewView::files}, json::Field{"additions", &WorkspaceReviewView::additions},
    json::Field{"deletions", &WorkspaceReviewView::deletions},
    json::Field{"gitAvailable", &WorkspaceReviewView::git_available},
    json::Field{"gitState", &WorkspaceReviewView::git_state, json::Omit::kEmpty},
    json::Field{"gitBranch", &WorkspaceReviewView::git_branch, json::Omit::kEmpty},
    json::Field{"partial", &WorkspaceReviewView::partial},
    json::Field{"partialReason", &WorkspaceReviewView::partial_reason},
    json::Field{"omittedCount", &WorkspaceReviewView::omitted_count},
    json::Field{"omittedGroups", &WorkspaceReviewView::omitted_groups},
    json::Field{"stale", &WorkspaceReviewView::stale}, json::Field{"staleReason", &WorkspaceReviewView::stale_reason},
    json::Field{"error", &WorkspaceReviewView::error, json::Omit::kEmpty});
void to_json(Json& j, const WorkspaceReviewView& v) {
  json::Encode(j, v, kWorkspaceReviewViewFields);
}
KESTRUNE_WIRE_RECORD(WorkspaceReviewView, kWorkspaceReviewViewFields, "WorkspaceReviewView");

// Counts by the first character of each line, so context lines add nothing: the lines " a", "-b",
// "+c", "+d" give 2 additions and 1 deletion. Both the projected files and the turn files take
// their totals from here.
ReviewLineCounts CountWorkspaceHunkLines(const std::vector<WorkspaceHunkView>& hunks) {
  ReviewLineCounts n;
  for (const WorkspaceHunkView& h : hunks) {
    for (const std::string& line : h.lines) {
      if (strings::HasPrefix(line, "+") && !strings::HasPrefix(line, "+++")) ++n.additions;
      else if (strings::HasPrefix(line, "-") && !strings::HasPrefix(line, "---")) ++n.deletions;
    }
  }
  return n;
}

// Copies one entry of the change list into a review file. The line counts come from the hunks, so
// an entry without hunks shows 0 and 0 even though the file did change.
WorkspaceReviewFileView ReviewFileFromWorkspaceChange(const WorkspaceChangeView& change) {
  WorkspaceReviewFileView f;
  f.path = change.path;
  f.old_path = change.old_path;
  f.status = change.git_status;
  // Sources, turns and hunks are assigned only when they hold something; otherwise the field keeps
  // the default of the view type.
  if (!change.sources.empty()) f.sources = change.sources;
  if (!change.turns.empty()) f.turns = change.turns;
  if (!change.hunks.empty()) f.hunks = change.hunks;
  ReviewLineCounts n = CountWorkspaceHunkLines(change.hunks);
  f.additions = n.additions;
  f.deletions = n.deletions;
  f.exact = !change.file_level;
  // Rejecting needs both a snapshot id and at least one hunk, so a change known only at file
  // level, with no hunks, can't be rejected from the review.
  f.can_reject = !change.snapshot_id.empty() && !change.hunks.empty();
  f.unavailable_reason = change.hunk_unavailable_reason;
  f.current_fingerprint = change.current_fingerprint;
  return f;
}

namespace {

// 1 << 22 is 4,194,304, the cap on how much of git's answer is read.
constexpr int64_t kReviewIgnoredOutputLimit = 1 << 22;

// The paths among paths that the workspace's ignore rules name, whether git tracks
// them or not; nullopt when git cannot tell (no repository, no git).
std::optional<std::set<std::string>> ReviewIgnoredPaths(const WorkspaceChangeRoot& root,
                                                        const std::vector<std::string>& paths) {
  // git reads the names from a file of this process's own, so no name needs quoting
  // and no pipe must be fed while its answer is read.
  std::string input;
  // A NUL ends each name because git is run with -z; no path can contain that byte, while it may
  // contain a newline. The paths "a" and "b c" become 6 bytes: 2 for the first and 4 for the
  // second.
  for (const std::string& p : paths) input += p + '\0';
  // The close-on-exec flag keeps this descriptor from leaking into other programs started
  // meanwhile; git receives it as its standard input.
  const int fd = ::memfd_create("review-paths", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  fileutil::File names(fd, "review-paths");
  // Writing leaves the offset at the end of the data, and git shares that offset through the
  // descriptor. Without the seek back to 0 it would read an empty list.
  if (names.WriteAll(input) || ::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(1));
  // By default check-ignore passes over tracked files; --no-index makes it judge them by the rules
  // too. With -z the answer is NUL-separated like the input.
  auto cmd = WorkspaceGitCommandForRoot(ctx, root, {"check-ignore", "--no-index", "-z", "--stdin"});
  if (!cmd) return std::nullopt;
  (*cmd)->std_in = proc::Stdio::Fd(fd);
  auto out = BoundedWorkspaceGitOutput(cmd->get(), kReviewIgnoredOutputLimit);
  cancel();
  std::set<std::string> ignored;
  if (!out) {
    // Status 1 is git's answer that none of them is ignored.
    const proc::ExitError* exit = out.error().As<proc::ExitError>();
    if (exit != nullptr && exit->status.code == 1) return ignored;
    return std::nullopt;
  }
  // The separator is built with an explicit length of 1, since a plain "\0" literal would become
  // an empty string. The answer ends in a NUL, so "a\0b\0" splits into "a", "b" and an empty
  // piece, which is skipped.
  for (std::string& p : strings::Split(*out, std::string_view("\0", 1)))
    if (!p.empty()) ignored.insert(std::move(p));
  return ignored;
}

// Which of paths git's ignore rules name in the workspace of a tab's root; none where
// the workspace cannot be opened or git does not answer.
std::set<std::string> ReviewIgnoredPathsIn(std::string_view workspace_root, const std::vector<std::string>& paths) {
  // With nothing to ask, neither the workspace is opened nor git started.
  if (paths.empty()) return {};
  auto base = WorkspaceBaseFromRoot(workspace_root);
  if (!base || !WorkspaceChangeAbsoluteRootAllowed(*base)) return {};
  auto opened = OpenWorkspaceChangeRoot(*base);
  if (!opened) return {};
  return ReviewIgnoredPaths(*opened, paths).value_or(std::set<std::string>{});
}

// MarkReviewPreselection in the workspace of a tab's root; only the program's own
// files where the workspace cannot be opened.
void MarkReviewPreselectionIn(std::string_view workspace_root, std::vector<WorkspaceReviewFileView>& files) {
  // The root must resolve and pass the same check as for the change list before it is opened; if
  // any step fails, the loop below still handles what the path alone can tell.
  auto base = WorkspaceBaseFromRoot(workspace_root);
  if (base && WorkspaceChangeAbsoluteRootAllowed(*base)) {
    if (auto opened = OpenWorkspaceChangeRoot(*base)) return MarkReviewPreselection(*opened, files);
  }
  for (WorkspaceReviewFileView& f : files)
    if (fileutil::IsProgramStatePath(f.path)) f.preselected = false;
}

}  // namespace

// Only ever clears the flag, so a file neither test names keeps the value it came with. Program
// state paths are settled from the path alone, and the others go to git in one run instead of one
// run per file.
void MarkReviewPreselection(const WorkspaceChangeRoot& root, std::vector<WorkspaceReviewFileView>& files) {
  std::vector<std::string> asked;
  for (WorkspaceReviewFileView& f : files) {
    if (fileutil::IsProgramStatePath(f.path))
      f.preselected = false;
    else
      asked.push_back(f.path);
  }
  if (asked.empty()) return;
  const std::optional<std::set<std::string>> ignored = ReviewIgnoredPaths(root, asked);
  // Without an answer from git the flags cleared in the first pass stand and the other files stay
  // as they were.
  if (!ignored) return;
  for (WorkspaceReviewFileView& f : files)
    if (ignored->contains(f.path)) f.preselected = false;
}

// Collects the single path and the path list of a receipt as one sorted list without duplicates. A
// receipt with path "src/a" and paths {" src/a ", "src/b"} gives {"src/a", "src/b"}. Callers rely
// on the cleaning, as they compare the results with plain string equality.
std::vector<std::string> ReviewReceiptPaths(const checkpoint::WriteReceipt& receipt) {
  std::vector<std::string> out;
  auto add = [&](std::string_view p) {
    std::string_view t = strings::TrimSpace(p);
    if (t.empty()) return;
    std::string clean = filepath::Clean(t);
    // A path that cleans to "." names the folder itself and no file in it.
    if (clean != ".") out.push_back(std::move(clean));
  };
  add(receipt.path);
  for (const std::string& p : receipt.paths) add(p);
  std::sort(out.begin(), out.end());
  // std::unique only removes neighbours that are equal, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Decides whether a receipt may prove the state of path after the turn. It must name this path and
// no other, since its one after fingerprint could not be assigned to one of several files.
// WorkspaceTurnReviewFile dereferences receipt.after without a test of its own and depends on the
// check made here.
bool ReviewReceiptTrustedForExactDiff(std::string_view path, const checkpoint::WriteReceipt& receipt) {
  std::vector<std::string> paths = ReviewReceiptPaths(receipt);
  if (paths.size() != 1 || paths[0] != path) return false;
  if (!receipt.complete || receipt.outcome != checkpoint::kOutcomeSucceeded || !receipt.succeeded ||
      !receipt.changed || !receipt.after)
    return false;
  // Any other operation is refused, which lets the caller map the accepted ones to "A", "M" and
  // "D" with no fourth case.
  return receipt.operation == checkpoint::kOperationCreate || receipt.operation == checkpoint::kOperationUpdate ||
         receipt.operation == checkpoint::kOperationDelete;
}

namespace {

// 4 MiB (4 * 1024 * 1024), handed to the workspace reader as both of its limits.
constexpr int64_t kReviewAfterReadLimit = 4194304;

checkpoint::Fingerprint ReviewWorkspaceFingerprint(std::string_view bytes) {
  return checkpoint::fingerprintBytes(bytes);
}

// The result points into cp and is valid only as long as cp is; null means the checkpoint took no
// snapshot of the path.
const checkpoint::FileSnap* ReviewTurnFileSnap(const checkpoint::Checkpoint& cp, std::string_view path) {
  for (const checkpoint::FileSnap& s : cp.files) {
    if (s.path == path) return &s;
  }
  return nullptr;
}

// Finds the last receipt that names path, because a turn may write the same file several times and
// only the last write describes how the turn left it. With receipts for a, b and a again, asking
// for a gives the third. The pointer refers into cp or journal.
const checkpoint::WriteReceipt* ReviewTurnFinalReceipt(std::string_view path, const checkpoint::Checkpoint& cp,
                                                        const checkpoint::JournalView& journal) {
  const checkpoint::WriteReceipt* last = nullptr;
  auto consider = [&](const checkpoint::WriteReceipt& r) {
    std::vector<std::string> paths = ReviewReceiptPaths(r);
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) last = &r;
  };
  // The journal's own receipts are consulted only when the checkpoint holds none at all, not when
  // it merely lacks one for this path. They cover several turns, hence the filter on cp.turn.
  if (!cp.receipts.empty()) {
    for (const auto& r : cp.receipts) consider(r);
  } else {
    for (const auto& r : journal.receipts) {
      if (r.turn == cp.turn) consider(r);
    }
  }
  return last;
}

// One snapshot in two forms: text is the content as the snapshot holds it, bytes is what
// WorkspaceBeforeBytes makes of it. Fingerprints and the byte side of the diff use bytes, while
// text goes into the FileSnap given to BuildHunks.
struct ReviewSnapshotBytes {
  std::string bytes;
  std::string text;
};
// A snapshot without content yields two empty strings. If WorkspaceBeforeBytes gives no result,
// the recorded content stands in for the bytes.
ReviewSnapshotBytes ReviewSnapshotBytesOf(const checkpoint::FileSnap& snap) {
  if (!snap.content) return {};
  provenance::FileState state;
  state.earliest_before = snap;
  std::optional<std::string> encoded = WorkspaceBeforeBytes(state);
  return {encoded ? *encoded : *snap.content, *snap.content};
}

// found tells a known state from an unknown one: a file known to be absent has empty bytes and
// found set, whereas a failed read leaves found false.
struct ReviewAfterState {
  std::string bytes;
  checkpoint::Fingerprint fingerprint;
  bool found = false;
};
// Finds what path held once the turn was over. A snapshot is taken as the state before its own
// turn, so the first later turn that has one shows what this turn left: for turn 3, with snapshots
// in turns 5 and 8, turn 5 is used. This needs journal.turns in ascending order. With no later
// snapshot, the file in the workspace is read.
ReviewAfterState ReviewAfterBytes(const WorkspaceChangeRoot& root, int64_t turn, std::string_view path,
                                  const checkpoint::JournalView& journal) {
  for (const checkpoint::Checkpoint& later : journal.turns) {
    if (later.turn <= turn) continue;
    const checkpoint::FileSnap* snap = ReviewTurnFileSnap(later, path);
    if (snap == nullptr) continue;
    // No content means the file did not exist at that point; it is reported with the absent
    // fingerprint and not with the hash of empty bytes.
    if (!snap->content) return {"", checkpoint::absentFingerprint(), true};
    ReviewSnapshotBytes b = ReviewSnapshotBytesOf(*snap);
    checkpoint::Fingerprint fp = ReviewWorkspaceFingerprint(b.bytes);
    return {std::move(b.bytes), fp, true};
  }
  WorkspaceCandidateRead got =
      ReadWorkspaceCandidateWithOptions(&root, path, kReviewAfterReadLimit, kReviewAfterReadLimit, {});
  // Leaving found false here makes the caller show the file without a diff instead of one against
  // empty content.
  if (got.err || got.observation.state == "unknown") return {};
  return {std::move(got.bytes), got.observation.fingerprint, true};
}

// The identity stamped on each hunk of a turn view: which root, session, controller epoch and
// journal generation it was built from.
struct ReviewTurnScope {
  std::string root_token;
  std::string session_id;
  uint64_t epoch = 0;
  uint64_t generation = 0;
};

// Builds the entry for one path of a turn. Each check that fails returns early with a reason and
// an empty hunk list, so the file stays in the view instead of disappearing. can_reject is not set
// here, so a turn entry keeps its default.
WorkspaceReviewFileView WorkspaceTurnReviewFile(const WorkspaceChangeRoot& root, const std::string& path,
                                                const checkpoint::Checkpoint& cp,
                                                const checkpoint::JournalView& journal, const ReviewTurnScope& scope) {
  WorkspaceReviewFileView f;
  f.path = path;
  f.sources = std::vector<std::string>{std::string(checkpoint::kOriginAgent)};
  f.turns = std::vector<int64_t>{cp.turn};
  f.hunks = std::vector<WorkspaceHunkView>{};
  const checkpoint::FileSnap* before = ReviewTurnFileSnap(cp, path);
  if (before == nullptr) {
    f.unavailable_reason = "turn-before-state-unavailable";
    return f;
  }
  // The receipt is needed as well as the snapshot: it supplies the status letter and the
  // fingerprint against which the after state is checked.
  const checkpoint::WriteReceipt* receipt = ReviewTurnFinalReceipt(path, cp, journal);
  if (receipt == nullptr || !ReviewReceiptTrustedForExactDiff(path, *receipt)) {
    f.unavailable_reason = "turn-after-state-unavailable";
    return f;
  }
  f.status = receipt->operation == checkpoint::kOperationCreate   ? "A"
             : receipt->operation == checkpoint::kOperationDelete ? "D"
                                                                  : "M";
  ReviewSnapshotBytes before_bytes = ReviewSnapshotBytesOf(*before);
  ReviewAfterState after = ReviewAfterBytes(root, cp.turn, path, journal);
  // The bytes found may be newer than the turn, for example when the file was edited by hand
  // afterwards. Only if they match the fingerprint the receipt recorded are they the turn's
  // result; otherwise a diff would credit the turn with foreign edits.
  if (!after.found || after.fingerprint != *receipt->after) {
    f.unavailable_reason = "turn-after-state-unavailable";
    return f;
  }
  provenance::FileState state;
  state.path = path;
  state.sources = *f.sources;
  state.current = ReviewWorkspaceFingerprint(after.bytes);
  checkpoint::FileSnap earliest;
  earliest.path = path;
  earliest.content = before_bytes.text;
  state.earliest_before = std::move(earliest);
  state.hunk_eligible = true;
  provenance::SnapshotScope hunk_scope{scope.root_token, scope.session_id, scope.epoch, scope.generation};
  provenance::HunkResult built =
      provenance::BuildHunks(hunk_scope, std::string_view(before_bytes.bytes), state, after.bytes);
  f.exact = true;
  // BuildHunks can decline to split a change; its reason is passed on, and the line counts keep
  // their defaults as there are no lines to count.
  if (built.file_level) {
    f.unavailable_reason = built.reason;
    return f;
  }
  for (const provenance::Hunk& h : built.hunks) {
    f.hunks->push_back(WorkspaceHunkView{h.id, h.before.start, h.before.count, h.after.start, h.after.count,
                                         h.header, h.lines, h.snapshot_id});
  }
  ReviewLineCounts n = CountWorkspaceHunkLines(*f.hunks);
  f.additions = n.additions;
  f.deletions = n.deletions;
  return f;
}

// Joins the paths of snapshots and receipts, so a file with a receipt but no snapshot is listed
// too and later gets "turn-before-state-unavailable". Paths the change list would not allow are
// dropped. The sort gives the view a steady order, and removing duplicates keeps a file that has
// both from counting twice.
std::vector<std::string> ReviewCheckpointPaths(const checkpoint::Checkpoint& cp) {
  std::vector<std::string> out;
  for (const auto& s : cp.files) {
    if (WorkspaceChangePathAllowed(s.path)) out.push_back(s.path);
  }
  for (const auto& r : cp.receipts) {
    for (std::string& p : ReviewReceiptPaths(r)) {
      if (WorkspaceChangePathAllowed(p)) out.push_back(std::move(p));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A negative turn asks for the latest one: with turns 2, 4 and 7, -1 finds 7, while 3 finds
// nothing and gives null. Zero is looked up like any other number. The result points into journal,
// which must outlive it.
const checkpoint::Checkpoint* ReviewCheckpointForTurn(const checkpoint::JournalView& journal, int64_t turn) {
  if (turn < 0) {
    if (journal.turns.empty()) return nullptr;
    turn = journal.turns.back().turn;
  }
  for (const auto& cp : journal.turns) {
    if (cp.turn == turn) return &cp;
  }
  return nullptr;
}

// Marks the view but leaves its files and totals alone; a caller that no longer trusts them has to
// clear them first.
WorkspaceReviewView ReviewStale(WorkspaceReviewView v, std::string_view reason) {
  v.stale = true;
  v.stale_reason = std::string(reason);
  return v;
}

WorkspaceReviewView ReviewError(WorkspaceReviewView v, std::string_view error) {
  v.error = std::string(error);
  return v;
}

}  // namespace

// Answers one review request. The scope is trimmed and lowercased, so " Session " works, and an
// empty one means "turn". Failures are reported inside the view, through error or stale, so the
// caller gets the scope and whatever was filled in before the failure.
WorkspaceReviewView WorkspaceReviewPage::WorkspaceReview(std::string_view tab_id, std::string_view scope_in,
                                                         int64_t turn) {
  std::string scope = strings::ToLower(strings::TrimSpace(scope_in));
  if (scope.empty()) scope = "turn";
  WorkspaceReviewView v;
  v.scope = scope;
  if (scope == "workspace" || scope == "session") {
    WorkspaceChangesView changes = WorkspaceChangesScoped(tab_id, scope);
    // Stricter than the change list's own flag: the state must also be "ready". The filter below
    // hangs on this; without it in_git stays unset and no file is dropped for lack of a status.
    v.git_available = changes.git_available && changes.git_state == "ready";
    v.git_state = changes.git_state;
    v.git_branch = changes.git_branch;
    v.partial = changes.partial;
    v.partial_reason = changes.partial_reason;
    v.omitted_count = changes.omitted_count;
    if (changes.omitted_groups.empty()) v.omitted_groups.reset();
    else v.omitted_groups = changes.omitted_groups;
    v.stale = changes.stale;
    v.stale_reason = changes.stale_reason;
    v.error = changes.git_err;
    // The review lists what a commit could hold: a file the session wrote that the
    // repository holds as it is now (committed since) is no change any more. The
    // session's list carries no git status of its own; the workspace's has it.
    std::optional<std::set<std::string>> in_git;
    if (v.git_available) {
      in_git.emplace();
      // The workspace scope already has the statuses and reuses its list; only the session scope
      // pays for a second listing.
      const WorkspaceChangesView now = scope == "session" ? WorkspaceChangesScoped(tab_id, "workspace") : changes;
      for (const WorkspaceChangeView& c : now.files)
        if (!c.git_status.empty()) in_git->insert(c.path);
      // A file git's ignore rules name has no status either, and is still the
      // session's change: listed, though never ticked at first.
      std::vector<std::string> silent;
      for (const WorkspaceChangeView& c : changes.files)
        if (!in_git->contains(c.path)) silent.push_back(c.path);
      // Only the paths without a status are asked about, which keeps git's input short.
      for (const std::string& p : ReviewIgnoredPathsIn(WorkspaceChangesTarget(strings::TrimSpace(tab_id)).root, silent))
        in_git->insert(p);
    }
    for (const WorkspaceChangeView& c : changes.files) {
      // In the session scope an entry tied to no turn is not counted as the session's work.
      if (scope == "session" && c.turns.empty()) continue;
      // Say the session wrote a, b and out.log, then a was committed, b is modified and out.log is
      // ignored. in_git first holds b, then gains out.log, so those two are listed and a is
      // skipped.
      if (in_git && !in_git->contains(c.path)) continue;
      v.files.push_back(ReviewFileFromWorkspaceChange(c));
      v.additions += v.files.back().additions;
      v.deletions += v.files.back().deletions;
    }
    // Runs after the totals are summed: an unticked file still counts in the additions and
    // deletions shown.
    MarkReviewPreselectionIn(WorkspaceChangesTarget(strings::TrimSpace(tab_id)).root, v.files);
    return v;
  }
  if (scope != "turn") return ReviewError(v, "unsupported review scope");

  v.turn = turn;
  WorkspaceChangesTargetInfo target = WorkspaceChangesTarget(strings::TrimSpace(tab_id));
  if (!target.found || !target.ctrl) return ReviewError(v, "review session is unavailable");
  auto base = WorkspaceBaseFromRoot(target.root);
  if (!base || !WorkspaceChangeAbsoluteRootAllowed(*base)) return ReviewError(v, "review workspace is unavailable");
  auto opened = OpenWorkspaceChangeRoot(*base);
  if (!opened) return ReviewError(v, "review workspace is unavailable");
  const WorkspaceChangeRoot root = std::move(*opened);
  const control::SessionAPI* ctrl = target.ctrl.get();
  // Opening the folder takes time, in which the folder may be replaced or the tab moved elsewhere.
  // Checking both before the journal is read avoids pairing one workspace's history with another's
  // files.
  if (!root.StillCurrent() || !WorkspaceChangesTargetCurrent(target.tab_id, target.root, ctrl))
    return ReviewStale(v, "workspace-root-changed");
  const control::ProvenanceReader* reader = ctrl->ProvenanceSnapshots();
  if (reader == nullptr) return ReviewError(v, "review history is unavailable");
  const control::CheckpointProvenanceSnapshot first = reader->CheckpointProvenanceSnapshot();
  // The snapshot must belong to the folder that was opened, or its relative paths would be looked
  // up in the wrong tree.
  if (!WorkspaceBindingMatchesRoot(*base, root.Identity(), first)) return ReviewStale(v, "checkpoint-root-mismatch");
  // cp points into this filtered journal, so the journal has to stay alive until the files are
  // built.
  const checkpoint::JournalView journal = FilterWorkspaceChangeJournal(*base, first.Journal);
  const checkpoint::Checkpoint* cp = ReviewCheckpointForTurn(journal, turn);
  if (cp == nullptr) return ReviewError(v, "review turn was not found");
  v.prompt = cp->prompt;

  // A git failure is no error in this scope, since the diffs come from checkpoints; it only
  // changes the state shown.
  WorkspaceGitProbe git = WorkspaceGitMetadataForRoot(&root);
  if (!git.err) {
    v.git_available = true;
    v.git_state = "ready";
    v.git_branch = git.result.branch;
  } else {
    v.git_state = git.err.Is(kErrWorkspaceNotGitRepository) ? "not_repository" : "unavailable";
  }

  // Session, epoch and generation come from the first snapshot, the one the journal was filtered
  // from, so that hunk ids refer to the data they were built on.
  const ReviewTurnScope hunk_scope{WorkspaceRootToken(root.Identity()), first.Journal.session_id,
                                   first.ControllerEpoch, first.Journal.generation};
  for (const std::string& path : ReviewCheckpointPaths(*cp)) {
    v.files.push_back(WorkspaceTurnReviewFile(root, path, *cp, journal, hunk_scope));
    v.additions += v.files.back().additions;
    v.deletions += v.files.back().deletions;
  }
  MarkReviewPreselection(root, v.files);

  const control::CheckpointProvenanceSnapshot second = reader->CheckpointProvenanceSnapshot();
  // The files were read after the first snapshot, so a change of session or root in between could
  // have mixed two states. The view is kept only if the first snapshot was current, both share one
  // binding and the second still matches the root.
  if (!first.Current || !SameWorkspaceCheckpointBinding(first, second) ||
      !WorkspaceBindingMatchesRoot(*base, root.Identity(), second)) {
    // Files and totals go together, so a stale view can't show counts for files it no longer
    // lists; prompt and git fields remain.
    v.files.clear();
    v.additions = 0;
    v.deletions = 0;
    return ReviewStale(v, "checkpoint-binding-changed");
  }
  return v;
}

void WorkspaceReviewPage::WatchTabWorkspace(std::string_view tab_id) {
  // The watch is optional; without one this does nothing and WatchingTabWorkspace answers false.
  if (!watch_) return;
  // The root is trimmed in the same way here, in WatchingTabWorkspace and in TellFilesChanged; the
  // three must agree, or a watched folder would not be recognised as a tab's.
  const std::string root(strings::TrimSpace(WorkspaceChangesTarget(strings::TrimSpace(tab_id)).root));
  // Only a folder the change list itself would read is watched.
  if (root.empty() || root == "." || !WorkspaceChangeAbsoluteRootAllowed(root)) return;
  // Without a watch the panel still follows turns, commits and Refresh.
  if (Error err = watch_->Watch(root)) log::Warn("desktop: workspace files not watched", {{"root", root}, {"err", err}});
}

bool WorkspaceReviewPage::WatchingTabWorkspace(std::string_view tab_id) {
  const std::string root(strings::TrimSpace(WorkspaceChangesTarget(strings::TrimSpace(tab_id)).root));
  return watch_ && !root.empty() && watch_->Watching(root);
}

// Names every tab on the folder in one event, and sends none when no tab is on it. Only the tab's
// side is trimmed in the comparison, so root must arrive trimmed, as WatchTabWorkspace passes it
// to the watch.
void WorkspaceReviewPage::TellFilesChanged(const std::string& root) {
  std::vector<std::string> tabs;
  {
    // The lock covers only the collecting of ids. The event goes out after it is released, so a
    // listener that needs the registry does not run into a lock held here.
    auto lock = registry_.LockForReading();
    for (const auto& [id, tab] : registry_.tabs())
      if (tab && strings::TrimSpace(tab->place.workspace_root) == root) tabs.push_back(id);
  }
  if (!tabs.empty()) options_.emit("workspace:files-changed", Json{{"tabs", tabs}});
}

}  // namespace kestrune::desktop
