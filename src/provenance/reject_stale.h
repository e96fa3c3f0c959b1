// Whether a stored preview still holds when it is applied: against the authority
// the host vouches for now, and against the bytes on disk now. Staleness is found
// here, at apply time, never by re-checking the store; the outcome says why.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "provenance/reject_records.h"

namespace kestrune::provenance {

// The first of the preview's bindings that the fresh authority no longer matches
// ("stale-tab", "stale-root", ... "stale-root-handle"), or empty when it holds.
std::string_view staleRejectAuthority(const RejectPreview& preview, const RejectSnapshotAuthority& fresh);

// Why current no longer holds the bytes the preview expects: "stale-current-fingerprint"
// when the hunk is intact where it was, "context-shifted" when it moved, else
// "overlapping-edit".
std::string_view staleCurrentReason(std::string_view current, const RejectPreview& preview);

// Writes the preview's planned bytes when both checks hold, a conflicting change was
// forced, and there is a writer; the result says what came of it.
using RejectWrite = std::function<Error(std::string_view result_bytes)>;
RejectResult applyRejectCandidate(std::string_view current, bool force, const RejectWrite& write,
                                  const RejectPreview& preview, const RejectSnapshotAuthority& fresh);

}  // namespace kestrune::provenance
