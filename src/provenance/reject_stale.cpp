/*
 * Decides whether a stored preview may still be written, and writes it through the caller's writer
 * if so. applyRejectCandidate first compares the preview with a freshly resolved authority, then
 * the file's bytes with the expected fingerprint, and calls the writer once both agree. When the
 * bytes differ, the hunk's text is searched for in them to name the reason.
 */
#include "provenance/reject_stale.h"

#include "i18n/shown.h"
#include "provenance/reject_plan.h"
#include "provenance/text.h"

namespace kestrune::provenance {
namespace {

using checkpoint::Fingerprint;

// A zero fingerprint on the fresh side vouches for nothing and so contradicts nothing.
bool zeroOrEqual(const Fingerprint& fresh, const Fingerprint& stored) {
  return fresh == checkpoint::absentFingerprint() || fresh == stored;
}

}  // namespace

// Returns the first mismatch, or an empty view when all agree. If both tab and snapshot changed,
// the answer is stale-tab.
std::string_view staleRejectAuthority(const RejectPreview& p, const RejectSnapshotAuthority& fresh) {
  const RejectSnapshotAuthority& stored = p.snapshot;
  if (stored.tab_id != fresh.tab_id) return "stale-tab";
  if (p.root != fresh.root_identity) return "stale-root";
  if (p.session_id != fresh.scope.session_id) return "stale-session";
  if (stored.controller_boot_id != fresh.controller_boot_id) return "stale-controller-boot";
  if (p.controller_epoch != fresh.scope.controller_epoch) return "stale-controller-epoch";
  if (p.journal_generation != fresh.scope.journal_generation) return "stale-journal-generation";
  if (p.snapshot_id != fresh.hunk_result.snapshot_id) return "stale-snapshot";
  if (findHunk(fresh.hunk_result, p.hunk_id) == nullptr) return "stale-hunk";
  if (!zeroOrEqual(fresh.file.current, p.expected_fingerprint)) return "stale-current-fingerprint";
  if (!zeroOrEqual(fresh.expected_reject_result, p.result_fingerprint)) return "stale-result-fingerprint";
  if (stored.root_handle_identity != fresh.root_handle_identity) return "stale-root-handle";
  return "";
}

std::string_view staleCurrentReason(std::string_view current, const RejectPreview& preview) {
  auto text = exactUTF8(current);
  if (!text) return "overlapping-edit";
  const Hunk* hunk = findHunk(preview.snapshot.hunk_result, preview.hunk_id);
  if (hunk == nullptr) return "stale-current-fingerprint";
  const normalizedLines lines = splitNormalizedLines(text->text);
  const hunkSegments seg = reverseHunkSegments(*hunk);
  // Hunk lines count from 1 and the vector from 0, so start 5 is index 4. A start of 0 gives -1
  // and skips the check in place.
  const int64_t start = hunk->after.start - 1;
  // The hunk is still where it was, so the bytes differ somewhere else in the file.
  if (start >= 0 && segmentAt(lines.lines, seg.new_side, start)) return "stale-current-fingerprint";
  for (int64_t at = 0; at < static_cast<int64_t>(lines.lines.size()); ++at) {
    if (segmentAt(lines.lines, seg.new_side, at)) return "context-shifted";
  }
  return "overlapping-edit";
}

// The order matters: force overrides a conflict but not staleness, because both stale checks
// return before it is looked at.
RejectResult applyRejectCandidate(std::string_view current, bool force, const RejectWrite& write,
                                  const RejectPreview& preview, const RejectSnapshotAuthority& fresh) {
  RejectResult r;
  r.path = preview.path;
  r.before = preview.expected_fingerprint;
  r.result = preview.result_fingerprint;
  auto ended = [&r](std::string_view outcome, std::string_view reason) {
    r.outcome = outcome;
    r.reason = reason;
    return r;
  };
  if (std::string_view reason = staleRejectAuthority(preview, fresh); !reason.empty()) {
    return ended(kRejectStale, reason);
  }
  if (checkpoint::fingerprintBytes(current) != preview.expected_fingerprint) {
    return ended(kRejectStale, staleCurrentReason(current, preview));
  }
  if (preview.conflict && !force) return ended(kRejectRefused, "external-after-agent-force-required");
  if (!write) return ended(kRejectIncomplete, i18n::Say(i18n::text::kRejectWriterUnavailable));
  // A failed write is reported as incomplete with the writer's own text, since the writer had
  // already been called.
  if (Error err = write(preview.candidate.result_bytes)) return ended(kRejectIncomplete, err.Text());
  return ended(kRejectApplied, "");
}

}  // namespace kestrune::provenance
