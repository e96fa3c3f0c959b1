// Which paths a change list examines before any file is read: every path the
// session's checkpoint journal knows, then git's tracked changes, then generated
// deliverables, then other untracked files, up to a limit; what does not fit, and
// every untracked file in a temporary folder, is folded into omitted groups.
//
//   checkpoint::JournalView journal = FilterWorkspaceChangeJournal(base, binding.Journal);
//   WorkspaceChangeSelection sel = SelectWorkspaceChangeInventory(base, probe.entries, 4096, journal);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "checkpoint/records.h"
#include "desktop/workspace/workspace_changes_status.h"
#include "provenance/records.h"

namespace kestrune::desktop {

inline const Error kErrWorkspaceChangeCandidateLimit = Error::New("workspace change candidate limit exceeded");
inline constexpr int64_t kWorkspaceChangeSelectLimit = 4096;

// The journal with every path made workspace-relative and listable; a turn stays
// even when nothing of it remains.
checkpoint::JournalView FilterWorkspaceChangeJournal(std::string_view base, const checkpoint::JournalView& journal);

// The receipt with only its listable paths, or none when it names none. A receipt
// that also named an excluded path no longer claims to be a complete record.
std::optional<checkpoint::WriteReceipt> FilterWorkspaceChangeReceipt(std::string_view base,
                                                                    const checkpoint::WriteReceipt& receipt);

// Every listable path of the journal and of git's map, sorted; limit < 0: no limit,
// else kErrWorkspaceChangeCandidateLimit once a path past limit appears.
Result<std::vector<std::string>> WorkspaceChangeCandidatesBounded(
    std::string_view base, const std::map<std::string, provenance::GitState>* git, int64_t limit,
    const checkpoint::JournalView& journal);

struct WorkspaceChangeSelection {
  std::vector<std::string> paths;  // byte order
  std::map<std::string, provenance::GitState> git;
  bool partial = false;
  std::string partial_reason;  // "workspace-detail-limited"
  std::vector<WorkspaceChangeOmittedGroup> omitted_groups;
};
WorkspaceChangeSelection SelectWorkspaceChangeInventory(std::string_view base,
                                                        const std::vector<GitStatusEntry>& entries, int64_t limit,
                                                        const checkpoint::JournalView& journal);

// "tmp/" or ".tmp/" (letter case kept) when the path's first segment is one; "".
std::string WorkspaceTemporaryChangeRoot(std::string_view path);
bool WorkspaceDeliverableChangePath(std::string_view path);
// The first segment and "/" for a deeper path, the path itself for a single one.
std::string WorkspaceChangeTopLevelGroup(std::string_view path);
// One group per (path, kind, exact) with the positive counts summed; by kind, path,
// then exact before inexact.
std::vector<WorkspaceChangeOmittedGroup> MergeWorkspaceChangeOmittedGroups(
    const std::vector<WorkspaceChangeOmittedGroup>& groups);
int64_t WorkspaceChangeOmittedCount(const std::vector<WorkspaceChangeOmittedGroup>& groups);

}  // namespace kestrune::desktop
