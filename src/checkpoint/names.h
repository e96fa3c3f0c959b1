// The names and identifiers of the checkpoint journal: which files in the journal
// directory belong to it (turn files, their temporaries, truncate and rewind files),
// the ids made from content (journal session, receipts) and the random ids, and the
// rule that keeps every journal path inside the workspace.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::checkpoint {

inline constexpr std::string_view kJournalMetaName = "journal-meta.json";

// "turn-%d.json".
std::string canonicalCheckpointName(int64_t turn);
// The turn of a canonical turn-file name: no sign, no leading zero, within int64,
// formatting back gives the same name.
std::optional<int64_t> canonicalCheckpointTurn(std::string_view name);
// A temporary the strict write leaves when cut short on a turn file.
bool isOwnedCheckpointTemp(std::string_view name);
// The metadata file or a turn file: what a turn begin captures and puts back.
bool isBeginJournalFile(std::string_view name);
// ".begin-rollback." and the name: a second link to a journal file that a turn begin
// keeps until its new files are committed, so that its rollback is a rename.
std::string beginBackupName(std::string_view journal_file);
bool isBeginBackupName(std::string_view name);

// The journal directory of a transcript: ".jsonl" replaced by ".ckpt", or ".ckpt"
// appended.
std::string JournalDirForTranscript(std::string_view transcript_path);

// 32 hex digits of SHA-256 over the cleaned directory, or "memory:" and the cleaned
// root when the directory is blank.
std::string journalSessionID(std::string_view dir, std::string_view root);
std::string inFlightReceiptID(std::string_view session_id, int64_t turn, std::string_view correlation,
                              std::string_view path);
std::string journalReceiptID(std::string_view session_id, int64_t turn, std::string_view correlation,
                             std::string_view call_id, std::string_view tool, std::string_view path);

// Where the 24 random bytes of every random id come from; replaceable in tests.
using RandomSource = std::function<Result<std::string>(size_t n)>;
RandomSource defaultRandomSource();
// 48 lower-case hex digits; "create restore plan id: %w" when the source fails.
Result<std::string> newRestorePlanID(const RandomSource& random);
// Exactly 48 lower-case hex digits.
bool validRandomID(std::string_view id);

// The cleaned absolute form of path (joined to root when relative), which must stay
// inside root when root is set: "checkpoint path %q escapes workspace %q".
Result<std::string> safePath(std::string_view root, std::string_view path);

}  // namespace kestrune::checkpoint
