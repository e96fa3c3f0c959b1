// Planning the reject of one hunk: the exact bytes the file would hold with that
// hunk reverted, in the file's own text format, proven to leave every other hunk of
// the file as it was. Previews show these bytes and applying writes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "checkpoint/records.h"
#include "provenance/records.h"
#include "provenance/reject_records.h"

namespace kestrune::provenance {

// The hunk asked for is not one of the snapshot's: the list the page shows moved on.
// Its words, said with the hunk's id, wrap it.
inline const Error kErrRejectHunkNotInSnapshot = Error::New("selective reject hunk not found in snapshot");

// The fingerprint of the bytes that rejecting hunk_id would produce, or why it
// cannot be rejected. The host fills RejectSnapshotAuthority::expected_reject_result
// with it.
Result<checkpoint::Fingerprint> ExpectedRejectResultFingerprint(std::string_view hunk_id,
                                                                const RejectSnapshotAuthority& authority);

// The first hunk of result with the id, or null.
const Hunk* findHunk(const HunkResult& result, std::string_view hunk_id);

Result<rejectCandidate> planRejectCandidate(std::string_view hunk_id,
                                            const RejectSnapshotAuthority& authority);

// Lines of text with CRLF pairs taken as line feeds, and whether it ended with a line
// feed (which is not a line of its own). An empty text has no lines and counts as
// ending with one.
struct normalizedLines {
  std::vector<std::string> lines;
  bool final_newline = true;
};
normalizedLines splitNormalizedLines(std::string_view text);

// A hunk's body as its two sides: what the before text held and what the current
// text holds at the hunk's place.
struct hunkSegments {
  std::vector<std::string> old_side;
  std::vector<std::string> new_side;
};
hunkSegments reverseHunkSegments(const Hunk& hunk);

// segment lies line for line in lines at start.
bool segmentAt(const std::vector<std::string>& lines, const std::vector<std::string>& segment, int64_t start);

}  // namespace kestrune::provenance
