// What git says about a pinned workspace: whether it is inside a work tree, which
// branch is checked out, and which files are changed or untracked there, each with
// its bound; and the two path helpers every change feature uses.
//
//   WorkspaceGitProbe probe = WorkspaceGitStatusForRoot(root);
//   if (probe.err.Is(kErrWorkspaceNotGitRepository)) ... no git view ...
//   for (const GitStatusEntry& e : probe.result.entries) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/workspace/workspace_changes_root.h"

namespace kestrune::desktop {

inline const Error kErrWorkspaceNotGitRepository = Error::New("workspace is not a Git repository");

inline constexpr int64_t kWorkspaceGitMetadataOutputLimit = 65536;
inline constexpr int64_t kWorkspaceGitListingOutputLimit = 4194304;
inline constexpr int64_t kWorkspaceGitEntryLimit = 65536;
inline constexpr std::chrono::seconds kWorkspaceGitBranchTimeout{2};

struct GitStatusEntry {
  std::string path;      // relative to the workspace root, "/" separated
  std::string old_path;  // before a rename or copy
  std::string status;    // git's two letters trimmed ("M", "R", "MM"), "??" untracked
  bool operator==(const GitStatusEntry&) const = default;
};

// A group of paths a change list left out.
struct WorkspaceChangeOmittedGroup {
  std::string path;
  int64_t count = 0;
  std::string kind;
  bool exact = false;
  bool operator==(const WorkspaceChangeOmittedGroup&) const = default;
};

struct WorkspaceGitProbeResult {
  std::vector<GitStatusEntry> entries;
  std::string branch;
  std::string root_identity;  // set before any git runs, so present on failure too
  bool partial = false;
  std::string partial_reason;  // "git-output-limited"
  std::vector<WorkspaceChangeOmittedGroup> omitted_groups;
};

// A probe's result comes back beside its error, so a failed probe still names the
// root it ran in.
struct WorkspaceGitProbe {
  WorkspaceGitProbeResult result;
  Error err;
};

// Whether the root is inside a work tree (kErrWorkspaceNotGitRepository when not,
// kErrWorkspaceGitProbeUnavailable when git cannot run there) and its branch.
WorkspaceGitProbe WorkspaceGitMetadataForRoot(const WorkspaceChangeRoot* root,
                                              std::chrono::nanoseconds branch_timeout = kWorkspaceGitBranchTimeout);
// The full probe: the metadata, then the tracked status and the untracked files
// below the root, limited in bytes and entries (a limited listing is partial, not
// an error).
WorkspaceGitProbe WorkspaceGitStatusForRoot(const WorkspaceChangeRoot* root,
                                            std::chrono::nanoseconds branch_timeout = kWorkspaceGitBranchTimeout);
// The checked-out branch, "@" and the short hash on a detached head, "" for every
// failure and when both commands together take longer than timeout.
std::string WorkspaceGitBranchForRoot(const WorkspaceChangeRoot& root,
                                      std::chrono::nanoseconds timeout = kWorkspaceGitBranchTimeout);

// The pathspecs that restrict a listing to the workspace and leave out the names the
// path rule refuses; built afresh on every call.
std::vector<std::string> WorkspaceGitChangePathspecs();

struct ParsedGitStatus {
  std::vector<GitStatusEntry> entries;
  bool limited = false;
};
// "git status --porcelain=v1 -z" records; limited when a further record came after
// limit entries (limit < 0: no limit).
ParsedGitStatus ParseGitStatusPorcelainZPartial(std::string_view bytes, int64_t limit);
struct ParsedGitPaths {
  std::vector<std::string> paths;
  bool limited = false;
};
// NUL-separated paths, empty pieces skipped, with the same limit rule.
ParsedGitPaths ParseWorkspaceGitPathsZPartial(std::string_view bytes, int64_t limit);
// bytes up to and including the last NUL; "" without one.
std::string_view CompleteWorkspaceGitRecords(std::string_view bytes);

// A repository-relative path made relative to a workspace at prefix below the top.
std::string WorkspaceGitPathForOpenedRoot(std::string_view prefix, std::string_view path);
// A clean workspace-relative path ("" when unusable: blank, ".", or leading out).
std::string NormalizeWorkspaceRelPath(std::string_view base, std::string_view path);

}  // namespace kestrune::desktop
