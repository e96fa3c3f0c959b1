/*
 * Maps the provenance records to their JSON keys, with one constexpr field table for each record.
 * Three plain records get their encoder and decoder from KESTRUNE_JSON_RECORD, while the others
 * pass their table to json::Encode and are written only. The key strings are the contract with the
 * reader: a C++ member can be renamed freely, but a changed string changes the output.
 */
#include "provenance/records.h"

#include "base/json_table.h"

namespace kestrune::provenance {
namespace {

using json::Field;
using json::Omit;

constexpr auto kObservationFields = json::Fields(Field{"state", &CurrentObservation::state},
                                                 Field{"fingerprint", &CurrentObservation::fingerprint});

// oldPath is left out when empty, so its presence marks a rename.
constexpr auto kGitFields =
    json::Fields(Field{"status", &GitState::status}, Field{"oldPath", &GitState::old_path, Omit::kEmpty});

// Optionals use Omit::kAbsent and the two omittable reason strings Omit::kEmpty. Fields with
// neither marker are written regardless, so trusted appears even when false and attributionReason
// even when empty.
constexpr auto kFileStateFields = json::Fields(
    Field{"path", &FileState::path}, Field{"sources", &FileState::sources}, Field{"turns", &FileState::turns},
    Field{"lastWriter", &FileState::last_writer, Omit::kAbsent}, Field{"current", &FileState::current},
    Field{"git", &FileState::git, Omit::kAbsent},
    Field{"earliestBefore", &FileState::earliest_before, Omit::kAbsent},
    Field{"attributionReason", &FileState::attribution_reason}, Field{"trusted", &FileState::trusted},
    Field{"fileLevelReason", &FileState::file_level_reason, Omit::kEmpty},
    Field{"observation", &FileState::observation}, Field{"hunkEligible", &FileState::hunk_eligible},
    Field{"hunkUnavailableReason", &FileState::hunk_unavailable_reason, Omit::kEmpty});

// This table serves both directions, so a changed key also stops older JSON from being read back
// into the scope.
constexpr auto kScopeFields =
    json::Fields(Field{"rootId", &SnapshotScope::root_id}, Field{"sessionId", &SnapshotScope::session_id},
                 Field{"controllerEpoch", &SnapshotScope::controller_epoch},
                 Field{"journalGeneration", &SnapshotScope::journal_generation});

constexpr auto kRangeFields =
    json::Fields(Field{"start", &LineRange::start}, Field{"count", &LineRange::count});

constexpr auto kHunkFields =
    json::Fields(Field{"id", &Hunk::id}, Field{"snapshotId", &Hunk::snapshot_id}, Field{"path", &Hunk::path},
                 Field{"before", &Hunk::before}, Field{"after", &Hunk::after}, Field{"header", &Hunk::header},
                 Field{"lines", &Hunk::lines}, Field{"currentFingerprint", &Hunk::current_fingerprint});

// snapshotId has no omit marker, so a refusal before the diff still writes it, as an empty string.
// bom and finalNewline are written even when no text format was established; a missing encoding
// tells that their false says nothing.
constexpr auto kHunkResultFields = json::Fields(
    Field{"snapshotId", &HunkResult::snapshot_id}, Field{"hunks", &HunkResult::hunks},
    Field{"fileLevel", &HunkResult::file_level}, Field{"reason", &HunkResult::reason, Omit::kEmpty},
    Field{"encoding", &HunkResult::encoding, Omit::kEmpty}, Field{"bom", &HunkResult::bom},
    Field{"eol", &HunkResult::eol, Omit::kEmpty}, Field{"finalNewline", &HunkResult::final_newline});

}  // namespace

KESTRUNE_JSON_RECORD(GitState, kGitFields, "GitState")
KESTRUNE_JSON_RECORD(SnapshotScope, kScopeFields, "SnapshotScope")
KESTRUNE_JSON_RECORD(LineRange, kRangeFields, "LineRange")

// The records that hold the journal's own records are only written: the journal's
// decoders have their own names, which the field tables cannot call.
void to_json(Json& j, const CurrentObservation& o) {
  json::Encode(j, o, kObservationFields);
}
void to_json(Json& j, const FileState& f) {
  json::Encode(j, f, kFileStateFields);
}
void to_json(Json& j, const Hunk& h) {
  json::Encode(j, h, kHunkFields);
}
void to_json(Json& j, const HunkResult& r) {
  json::Encode(j, r, kHunkResultFields);
}

}  // namespace kestrune::provenance
