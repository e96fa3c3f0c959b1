// The records of change provenance: who changed a workspace file and whether that
// can be trusted (FileState), and the agent's change to a text file cut into hunks
// that can be rejected one by one (HunkResult). The review view shows them as the
// JSON these records encode to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "checkpoint/records.h"

namespace kestrune::provenance {

// Who changed a file (FileState::sources).
inline constexpr std::string_view kSourceAgent = "agent";
inline constexpr std::string_view kSourceUserAuthorized = "user-authorized";
inline constexpr std::string_view kSourceExternal = "external";
inline constexpr std::string_view kSourceExternalAfterAgent = "external-after-agent";
inline constexpr std::string_view kSourceGit = "git";

// What the caller saw on disk (CurrentObservation::state).
inline constexpr std::string_view kObservationPresent = "present";
inline constexpr std::string_view kObservationMissing = "missing";
inline constexpr std::string_view kObservationUnknown = "unknown";

// What the caller observed on disk now.
struct CurrentObservation {
  std::string state;
  checkpoint::Fingerprint fingerprint;
};

// The git status of a changed path, as the caller read it.
struct GitState {
  std::string status;
  std::string old_path;  // the previous path of a rename
};

// The attribution of one file.
struct FileState {
  std::string path;  // workspace-relative and clean
  std::vector<std::string> sources;
  std::vector<int64_t> turns;  // ascending, distinct
  std::optional<checkpoint::WriteReceipt> last_writer;
  checkpoint::Fingerprint current;
  std::optional<GitState> git;
  std::optional<checkpoint::FileSnap> earliest_before;
  std::string attribution_reason;
  // The latest receipt is the agent's or user-authorised and disk still matches it.
  bool trusted = false;
  std::string file_level_reason;
  CurrentObservation observation;
  bool hunk_eligible = false;
  std::string hunk_unavailable_reason;
};

// What a change snapshot is bound to: a hunk id made under one scope means nothing
// under another.
struct SnapshotScope {
  std::string root_id;  // "root-" and 32 hex digits
  std::string session_id;
  uint64_t controller_epoch = 0;
  uint64_t journal_generation = 0;
};

// One side of a hunk: first line (1-based) and number of lines.
struct LineRange {
  int64_t start = 0;
  int64_t count = 0;
};

struct Hunk {
  std::string id;  // "hunk-" and 32 hex digits
  std::string snapshot_id;
  std::string path;
  LineRange before;
  LineRange after;
  std::string header;  // the whole "@@ ... @@" line
  // The body, each line with its marker (' ', '-', '+', or '\' on the no-newline
  // line) and without a line terminator.
  std::vector<std::string> lines;
  checkpoint::Fingerprint current_fingerprint;
};

// The hunks of one file, or why its change can only be taken as a whole.
struct HunkResult {
  std::string snapshot_id;  // "snapshot-" and 32 hex digits; empty when refused before the diff
  std::vector<Hunk> hunks;
  bool file_level = false;
  std::string reason;
  // The text format of the current bytes, once both sides decoded and matched.
  std::string encoding;  // "utf-8" or "utf-8-bom"
  bool bom = false;
  std::string eol;  // "lf", "crlf" or "none"
  bool final_newline = false;
};

void to_json(Json& j, const CurrentObservation& o);
void to_json(Json& j, const GitState& g);
void to_json(Json& j, const FileState& f);
void to_json(Json& j, const SnapshotScope& s);
void to_json(Json& j, const LineRange& r);
void to_json(Json& j, const Hunk& h);
void to_json(Json& j, const HunkResult& r);

Error FromJson(const Json& j, GitState* out);
Error FromJson(const Json& j, SnapshotScope* out);
Error FromJson(const Json& j, LineRange* out);

}  // namespace kestrune::provenance
