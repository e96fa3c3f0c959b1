// The review workbench's view of a tab: every uncommitted change of its workspace,
// the changes its session made, or exactly what one agent turn changed. The first
// two are the change list's files with their hunks; the turn is rebuilt from the
// session's checkpoint journal, and a line diff is shown only where the turn's final
// write receipt proves that the before and after states are the turn's doing.
//
//   WorkspaceReviewView v = app.workspace_review().WorkspaceReview(tab_id, "turn", -1);  // the latest turn
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "checkpoint/records.h"
#include "desktop/workspace/workspace_change_views.h"
#include "desktop/workspace/workspace_changes_root.h"

namespace kestrune::desktop {

struct WorkspaceReviewFileView {
  std::string path;
  std::string old_path;
  std::string status;
  // Null in JSON when the change list had none; the turn scope always has lists.
  std::optional<std::vector<std::string>> sources;
  std::optional<std::vector<int64_t>> turns;
  std::optional<std::vector<WorkspaceHunkView>> hunks;
  int64_t additions = 0;
  int64_t deletions = 0;
  // The file as it is now, as the change list read it (none in the turn scope): a
  // preview taken of it holds only while it stays so.
  checkpoint::Fingerprint current_fingerprint;
  bool exact = false;
  bool can_reject = false;
  std::string unavailable_reason;
  // Whether a delivery takes the file unless the person unticks it: not for a file the
  // workspace's ignore rules name, nor for one of the program's own lock or state files.
  bool preselected = true;
};

struct WorkspaceReviewView {
  std::string scope;
  int64_t turn = 0;
  std::string prompt;
  std::vector<WorkspaceReviewFileView> files;
  int64_t additions = 0;
  int64_t deletions = 0;
  bool git_available = false;
  std::string git_state;
  std::string git_branch;
  bool partial = false;
  std::string partial_reason;
  int64_t omitted_count = 0;
  std::optional<std::vector<WorkspaceChangeOmittedGroup>> omitted_groups = std::vector<WorkspaceChangeOmittedGroup>{};
  bool stale = false;
  std::string stale_reason;
  std::string error;
};

void to_json(Json& j, const WorkspaceReviewFileView& v);
void to_json(Json& j, const WorkspaceReviewView& v);

struct ReviewLineCounts {
  int64_t additions = 0;
  int64_t deletions = 0;
};
// "+" and "-" lines of the hunks; "+++" and "---" lines count as neither.
ReviewLineCounts CountWorkspaceHunkLines(const std::vector<WorkspaceHunkView>& hunks);

// Clears preselected for the files that are the program's own or that git's ignore
// rules in root name (tracked ones included); where git cannot tell, only the
// program's own files are cleared.
void MarkReviewPreselection(const WorkspaceChangeRoot& root, std::vector<WorkspaceReviewFileView>& files);

// One change-list file as the review shows it.
WorkspaceReviewFileView ReviewFileFromWorkspaceChange(const WorkspaceChangeView& change);

// The receipt's paths trimmed and cleaned, without "." and duplicates, sorted.
std::vector<std::string> ReviewReceiptPaths(const checkpoint::WriteReceipt& receipt);
// Whether receipt alone proves the after state of path: it names only path, is
// complete, succeeded and changed something, and carries the after fingerprint of a
// create, update or delete.
bool ReviewReceiptTrustedForExactDiff(std::string_view path, const checkpoint::WriteReceipt& receipt);

}  // namespace kestrune::desktop
