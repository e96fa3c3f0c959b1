// The records of a selective reject: what the host vouches for about one hunk of one
// file at one moment (RejectSnapshotAuthority), the single-use preview the user sees
// before rejecting it (RejectPreview), and what a reject came to (RejectResult).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "checkpoint/records.h"
#include "fileutil/file.h"
#include "provenance/records.h"

namespace kestrune::provenance {

// Produced by the host's resolver and never serialised. It owns two separately
// opened handles on the workspace root: the resolving operation closes root_handle,
// and preview_root_handle is handed over to the preview it becomes.
struct RejectSnapshotAuthority {
  std::string tab_id;
  SnapshotScope scope;
  FileState file;
  std::string before_bytes;   // the earliest before-state of the file as bytes
  std::string current_bytes;  // the bytes the snapshot was built from
  HunkResult hunk_result;
  std::string root_identity;  // "root-" and 32 hex digits
  fileutil::File root_handle;
  fileutil::File preview_root_handle;
  std::string root_handle_identity;  // the root directory's file identity
  std::string controller_boot_id;
  checkpoint::Fingerprint expected_reject_result;  // or the zero fingerprint
  int64_t observed_at_unix_nano = 0;

  // Everything but the handles, which have one owner each.
  RejectSnapshotAuthority CopyWithoutHandles() const;
};

// What the host must still vouch for before an interrupted reject is recovered.
struct RejectRecoveryAuthority {
  std::string root_path;
  std::string root_identity;
  std::string root_handle_identity;
  std::string session_id;
};

// The bytes a reject would write, checked to leave every other hunk as it is.
struct rejectCandidate {
  std::string result_bytes;
  checkpoint::Fingerprint result_fingerprint;
  bool unrelated_hunks_preserved = false;
};

// A previewed reject as the front end receives it; the store's copy also keeps the
// authority it was planned from and the planned bytes.
struct RejectPreview {
  std::string id;  // "reject-preview-" and 48 hex digits, set when stored
  std::string path;
  std::string hunk_id;
  checkpoint::Fingerprint expected_fingerprint;  // what disk must still hold
  checkpoint::Fingerprint result_fingerprint;    // what the reject will write
  std::string root;
  std::string session_id;
  uint64_t controller_epoch = 0;
  uint64_t journal_generation = 0;
  std::string snapshot_id;
  // Someone changed the file after the agent: applying needs the force flag.
  bool conflict = false;
  std::string refusal_reason;

  // Kept only in the store's copy.
  RejectSnapshotAuthority snapshot;
  rejectCandidate candidate;

  // The preview as the caller gets it: the exported fields alone.
  RejectPreview Exported() const;
};

inline constexpr std::string_view kRejectApplied = "applied";
inline constexpr std::string_view kRejectStale = "stale";
inline constexpr std::string_view kRejectRefused = "refused";
inline constexpr std::string_view kRejectIncomplete = "incomplete";

struct RejectResult {
  std::string path;
  std::string outcome;  // one of the kReject* outcomes
  std::string reason;
  checkpoint::Fingerprint before;
  checkpoint::Fingerprint result;
  std::string receipt_id;   // the receipt the reject records, once it has one
  std::string recovery_id;  // the block on the lease a "recovery-required" set
};

void to_json(Json& j, const RejectPreview& p);
// What the front end gets of an apply; a fingerprint a branch did not set is zero.
void to_json(Json& j, const RejectResult& r);

}  // namespace kestrune::provenance
