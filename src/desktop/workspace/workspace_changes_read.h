// Reading the current content of changed workspace files through the pinned root:
// no link is followed at any level, only a regular file with a single name is read,
// within a per-file cap and a shared budget, and only when it stayed the same file
// while it was read. Two paths of one batch that are the same file are both refused.
//
//   WorkspaceCandidates got = ReadWorkspaceCandidates(&root, paths, 4 << 20, 32 << 20, {});
//   got.reasons["a.txt"]   // "symlink-candidate", "alias-candidate", ... when refused
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/workspace/workspace_changes_root.h"
#include "fileutil/file.h"
#include "provenance/records.h"

namespace kestrune::desktop {

inline const Error kErrWorkspaceChangePathProtected = Error::New("workspace change path is protected");
inline const Error kErrWorkspaceChangeFileByteLimit = Error::New("workspace change file byte limit exceeded");
inline const Error kErrWorkspaceChangeAggregateByteLimit =
    Error::New("workspace change aggregate byte limit exceeded");
inline const Error kErrWorkspaceChangeCandidateAlias = Error::New("workspace change candidate aliases another path");
inline const Error kErrWorkspaceChangeCandidateSymlink = Error::New("workspace change candidate uses a symlink");

inline constexpr int64_t kWorkspaceCandidateFileLimit = 4194304;
inline constexpr int64_t kWorkspaceCandidateTotalBudget = 33554432;

// rel below dir, one element at a time on a duplicate of dir's descriptor, never
// through a link (kErrWorkspaceChangeCandidateSymlink) and without blocking on a
// FIFO. A missing element gives an error that fileutil::IsNotExist recognises.
Result<fileutil::File> OpenWorkspaceCandidateNoFollow(const fileutil::File* dir, std::string_view rel);

using WorkspaceCandidateHook = std::function<void(const std::string& path)>;
struct WorkspaceCandidateHooks {
  WorkspaceCandidateHook before_open_first;
  WorkspaceCandidateHook before_open_second;
  WorkspaceCandidateHook before_read;
};

struct WorkspaceCandidateRead {
  std::string bytes;
  provenance::CurrentObservation observation;  // "unknown" with a zero fingerprint on failure
  std::string identity;
  Error err;
};
// One file: file_limit <= 0 has no per-file cap, remaining < 0 no total cap. A
// missing file is state "missing" with empty bytes and no error.
WorkspaceCandidateRead ReadWorkspaceCandidateWithOptions(const WorkspaceChangeRoot* root, std::string_view rel,
                                                         int64_t file_limit, int64_t remaining,
                                                         const WorkspaceCandidateHooks& hooks);

struct WorkspaceCandidates {
  std::map<std::string, std::string> contents;
  std::map<std::string, provenance::CurrentObservation> observations;
  std::map<std::string, std::string> reasons;
};
// The paths in order, keyed as given; a refusal is a reason for that path, never the
// end of the batch, and uses none of the budget.
WorkspaceCandidates ReadWorkspaceCandidates(const WorkspaceChangeRoot* root, const std::vector<std::string>& paths,
                                            int64_t file_limit, int64_t total_budget,
                                            const WorkspaceCandidateHook& before_open);

// "symlink-candidate", "alias-candidate", "file-size-limit-exceeded",
// "aggregate-byte-limit-exceeded", "protected-path", else "fingerprint-read-failed".
std::string WorkspaceCandidateErrorReason(const Error& err);

}  // namespace kestrune::desktop
