// Recovery branches: when a live session cannot be saved to its own file (another
// writer changed it, or its file lock stayed busy at shutdown) its transcript is
// kept as "recovery-<root>-<digest>-<slot>.jsonl" beside the source, with a sidecar
// marking it recovered and naming its lineage. Later conflicts of the same lineage
// continue that file while it is still a prefix of the session. The source file is
// never written, and an existing file of another content is never overwritten.
//
//   Error err = SaveSnapshot(*session, path);
//   if (err.Is(kErrSessionSnapshotConflict)) {
//     auto info = SaveRecoveryBranch(*session, {.original_path = path, .reason = "snapshot conflict"});
//     if (info) bind the session to info->path and tell the user;
//     else if (info.error().Is(kErrSessionRecoveryNotNeeded)) retry the save;
//   }
#pragma once

#include <string>
#include <string_view>

#include "agent/store/branch_meta.h"
#include "agent/transcript/session.h"
#include "base/error.h"

namespace kestrune::agent {

inline const Error kErrSessionRecoveryNotNeeded = Error::New("session recovery not needed");
inline const Error kErrRecoveryLineageChanged =
    Error::New("recovery lineage changed while continuing branch");

struct RecoveryBranchOptions {
  std::string original_path;  // trimmed before use
  std::string name;           // blank: "Recovered unsaved changes from stale runtime"
  std::string reason;         // blank: "session snapshot conflict"
  BranchMeta branch_meta;     // template for the recovery file's sidecar
};

struct RecoveryBranchInfo {
  std::string path;
  std::string digest;     // hex
  bool existing = false;  // the file already held this transcript; nothing was written
  BranchMeta meta;
  std::string preview;
  int64_t turns = 0;
};

// After a snapshot or rewrite conflict. kErrSessionRecoveryNotNeeded when the
// session has no user message or the file and the session are one history.
Result<RecoveryBranchInfo> SaveRecoveryBranch(Session& session, const RecoveryBranchOptions& options);
// After a SessionFileLockTimeoutError on the same path; the source is not read.
Result<RecoveryBranchInfo> SaveRecoveryBranchAfterLockTimeout(Session& session, const Error& lock_err,
                                                              const RecoveryBranchOptions& options);

// ---- naming (exposed for tests) ----

// The source's lineage root: its sidecar's recovery root or parent, else its id
// without legacy "-recovery-<16 hex>" suffixes; "session" when empty.
Result<std::string> recoveryRootID(const std::string& source_path);
std::string stripLegacyRecoverySuffixes(std::string_view id);
// slot "" means sixteen zeros.
std::string recoverySessionPath(const std::string& source_path, std::string_view root_id,
                                std::string_view digest, std::string_view slot = "");

}  // namespace kestrune::agent
