/*
 * Makes the reduced copies of a reject's records and ties the members of its two wire records to
 * their JSON keys. Each field table serves both to_json and the wire declaration, so a key is
 * changed in one place. The copies name their members by hand: a member added to a struct is
 * missing from its copy until it is added there too.
 */
#include "provenance/reject_records.h"

#include "base/json_shape.h"
#include "base/json_table.h"

namespace kestrune::provenance {
namespace {

using json::Field;
using json::Omit;

constexpr auto kPreviewFields = json::Fields(
    Field{"id", &RejectPreview::id}, Field{"path", &RejectPreview::path},
    Field{"hunkId", &RejectPreview::hunk_id},
    Field{"expectedFingerprint", &RejectPreview::expected_fingerprint},
    Field{"resultFingerprint", &RejectPreview::result_fingerprint}, Field{"root", &RejectPreview::root},
    Field{"sessionId", &RejectPreview::session_id},
    Field{"controllerEpoch", &RejectPreview::controller_epoch},
    Field{"journalGeneration", &RejectPreview::journal_generation},
    Field{"snapshotId", &RejectPreview::snapshot_id}, Field{"conflict", &RejectPreview::conflict},
    Field{"refusalReason", &RejectPreview::refusal_reason, Omit::kEmpty});

// before and result are not marked to be left out, so a refusal still carries both fingerprints,
// zero or not.
constexpr auto kResultFields = json::Fields(
    Field{"outcome", &RejectResult::outcome}, Field{"receiptId", &RejectResult::receipt_id, Omit::kEmpty},
    Field{"path", &RejectResult::path, Omit::kEmpty}, Field{"before", &RejectResult::before},
    Field{"result", &RejectResult::result}, Field{"reason", &RejectResult::reason, Omit::kEmpty},
    Field{"recoveryId", &RejectResult::recovery_id, Omit::kEmpty});

}  // namespace

// The two handles in c stay as default construction left them, and the original goes on owning the
// open ones.
RejectSnapshotAuthority RejectSnapshotAuthority::CopyWithoutHandles() const {
  RejectSnapshotAuthority c;
  c.tab_id = tab_id;
  c.scope = scope;
  c.file = file;
  c.before_bytes = before_bytes;
  c.current_bytes = current_bytes;
  c.hunk_result = hunk_result;
  c.root_identity = root_identity;
  c.root_handle_identity = root_handle_identity;
  c.controller_boot_id = controller_boot_id;
  c.expected_reject_result = expected_reject_result;
  c.observed_at_unix_nano = observed_at_unix_nano;
  return c;
}

// snapshot and candidate keep their defaults in p, so the caller's preview holds no root handle,
// no file bytes and no plan.
RejectPreview RejectPreview::Exported() const {
  RejectPreview p;
  p.id = id;
  p.path = path;
  p.hunk_id = hunk_id;
  p.expected_fingerprint = expected_fingerprint;
  p.result_fingerprint = result_fingerprint;
  p.root = root;
  p.session_id = session_id;
  p.controller_epoch = controller_epoch;
  p.journal_generation = journal_generation;
  p.snapshot_id = snapshot_id;
  p.conflict = conflict;
  p.refusal_reason = refusal_reason;
  return p;
}

// Only the exported fields: the authority and the planned bytes stay in the store.
void to_json(Json& j, const RejectPreview& p) {
  json::Encode(j, p, kPreviewFields);
}
KESTRUNE_WIRE_RECORD(RejectPreview, kPreviewFields, "RejectPreview");

void to_json(Json& j, const RejectResult& r) {
  json::Encode(j, r, kResultFields);
}
KESTRUNE_WIRE_RECORD(RejectResult, kResultFields, "RejectResult");

}  // namespace kestrune::provenance
