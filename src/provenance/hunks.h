// Agent hunks: a hunk-eligible file's change, from its earliest before-state in the
// checkpoint journal to its bytes now, cut into unified-diff hunks whose ids bind
// each to the exact bytes of both sides, the text format and the tab's authority,
// so that a later reject can prove it acts on the very change the user reviewed.
//
//   HunkResult r = BuildHunks(scope, before_bytes, file, current_bytes);
//   if (r.file_level) show(r.reason); else for (const Hunk& h : r.hunks) offer(h.id);
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "checkpoint/records.h"
#include "provenance/records.h"

namespace kestrune::provenance {

// before is the earliest before-snapshot encoded back into the file's bytes (none
// when there is none); current the file's bytes now. Never fails: a change that
// cannot be cut is a file-level result with the reason.
HunkResult BuildHunks(const SnapshotScope& scope, std::optional<std::string_view> before,
                      const FileState& file, std::string_view current);

// The hunks of a unified diff text, or none when it holds no well-formed hunk
// (a header with a bad number or no body spoils the whole text).
std::optional<std::vector<Hunk>> parseUnifiedHunks(std::string_view diff, std::string_view snapshot_id,
                                                   std::string_view path,
                                                   const checkpoint::Fingerprint& current);

}  // namespace kestrune::provenance
