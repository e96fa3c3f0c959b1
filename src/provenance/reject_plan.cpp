/*
 * Works out the bytes a file would hold with one hunk put back, then diffs those bytes afresh to
 * check that the other hunks still make the same changes. planRejectCandidate drives it: both
 * sides of the file are decoded, the hunk is put back on text split at line feeds, and the text is
 * encoded again in the current file's format. The first check that fails ends the plan with its
 * error, so a candidate that comes back has passed them all.
 */
#include "provenance/reject_plan.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "provenance/hunks.h"
#include "provenance/text.h"

namespace kestrune::provenance {
namespace {

Error refused(std::string_view reason) {
  return i18n::SayError(i18n::text::kRejectRefusedFmt, reason);
}

Error altersUnrelatedHunk() { return i18n::SayError(i18n::text::kRejectAltersUnrelatedHunk); }

// A hunk's changed lines, marker included, as one text: the part of a hunk that
// survives its neighbours moving it or changing its context.
std::string changeSignature(const Hunk& hunk) {
  std::string sig;
  bool first = true;
  for (const std::string& line : hunk.lines) {
    // Context lines and backslash markers are left out: the lines ' a', '-b' and '+B' give '-b', a
    // NUL and '+B'.
    if (!line.starts_with('+') && !line.starts_with('-')) continue;
    // The NUL keeps two lines distinct from one line holding both texts. It is appended as a
    // character; as a string literal it would add nothing.
    if (!first) sig += '\0';
    sig += line;
    first = false;
  }
  return sig;
}

// The other hunks, compared as multisets of their changes.
bool sameUnrelatedHunks(const HunkResult& authority, std::string_view rejected,
                        const HunkResult& revalidated) {
  // want leaves the rejected hunk out and got takes every hunk of the new diff, so a rejected
  // change that is still there makes the two differ. Sorting ignores order but keeps duplicates,
  // so two equal changes must both survive.
  std::vector<std::string> want;
  std::vector<std::string> got;
  for (const Hunk& h : authority.hunks) {
    if (h.id != rejected) want.push_back(changeSignature(h));
  }
  for (const Hunk& h : revalidated.hunks) got.push_back(changeSignature(h));
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  return want == got;
}

// The current lines with the hunk's new side put back to its old side.
Result<std::string> revertedText(const Hunk& hunk, const normalizedLines& current,
                                 bool before_final_newline) {
  const hunkSegments seg = reverseHunkSegments(hunk);
  const int64_t start = hunk.after.start - 1;
  if (!segmentAt(current.lines, seg.new_side, start)) {
    return std::unexpected(i18n::SayError(i18n::text::kRejectHunkContextMismatch));
  }
  const auto first = current.lines.begin() + start;
  const auto rest = first + static_cast<int64_t>(seg.new_side.size());
  std::vector<std::string> out(current.lines.begin(), first);
  out.insert(out.end(), seg.old_side.begin(), seg.old_side.end());
  out.insert(out.end(), rest, current.lines.end());
  // Only a hunk that reaches the end of the file decides its final line break.
  const bool final_newline = rest == current.lines.end() ? before_final_newline : current.final_newline;
  std::string text = strings::Join(out, "\n");
  if (final_newline) text += '\n';
  return text;
}

}  // namespace

const Hunk* findHunk(const HunkResult& result, std::string_view hunk_id) {
  for (const Hunk& h : result.hunks) {
    if (h.id == hunk_id) return &h;
  }
  return nullptr;
}

normalizedLines splitNormalizedLines(std::string_view text) {
  normalizedLines out;
  std::string normalized = withLineFeeds(text);
  if (normalized.empty()) return out;
  out.final_newline = normalized.ends_with('\n');
  // Just one line feed comes off, so a text ending in two still keeps its blank last line.
  if (out.final_newline) normalized.pop_back();
  out.lines = strings::Split(normalized, "\n");
  return out;
}

hunkSegments reverseHunkSegments(const Hunk& hunk) {
  hunkSegments seg;
  for (const std::string& line : hunk.lines) {
    // The test for an empty line must come first, as line[0] and substr(1) need a marker to be
    // there. A backslash line only says that a final line break is missing and belongs to neither
    // side.
    if (line.empty() || line.starts_with('\\')) continue;
    std::string content = line.substr(1);
    switch (line[0]) {
      case ' ':
        seg.old_side.push_back(content);
        seg.new_side.push_back(std::move(content));
        break;
      case '+':
        seg.new_side.push_back(std::move(content));
        break;
      case '-':
        seg.old_side.push_back(std::move(content));
        break;
      default:
        break;
    }
  }
  return seg;
}

bool segmentAt(const std::vector<std::string>& lines, const std::vector<std::string>& segment,
               int64_t start) {
  // The bounds check keeps std::equal from reading past the end; an empty segment matches at any
  // start from 0 to lines.size().
  if (start < 0 || start + static_cast<int64_t>(segment.size()) > static_cast<int64_t>(lines.size())) {
    return false;
  }
  return std::equal(segment.begin(), segment.end(), lines.begin() + start);
}

Result<rejectCandidate> planRejectCandidate(std::string_view hunk_id,
                                            const RejectSnapshotAuthority& authority) {
  const HunkResult& hunks = authority.hunk_result;
  if (authority.file.path.empty() || hunks.file_level) {
    return std::unexpected(refused(hunks.reason.empty() ? "hunk-ineligible" : hunks.reason));
  }
  auto before = exactUTF8(authority.before_bytes);
  if (!before) return std::unexpected(refused(before.error()));
  auto current = exactUTF8(authority.current_bytes);
  if (!current) return std::unexpected(refused(current.error()));
  // The old lines are written back in the current file's encoding, so the two sides must agree on
  // it and on the byte order mark.
  if (before->encoding != current->encoding || before->bom != current->bom) {
    return std::unexpected(refused("encoding-mismatch"));
  }
  const Hunk* hunk = findHunk(hunks, hunk_id);
  if (hunk == nullptr || hunk->snapshot_id != hunks.snapshot_id) {
    // Said here, with the hunk's id, and known by its cause: the changes panel offers
    // the refresh for it as for any other hunk the list no longer holds.
    return std::unexpected(
        Error::Wrap(i18n::SayF(i18n::text::kRejectHunkNotInSnapshotFmt, hunk_id), {kErrRejectHunkNotInSnapshot}));
  }
  std::string text = TRY(revertedText(*hunk, splitNormalizedLines(current->text), before->final_newline));
  rejectCandidate candidate;
  candidate.result_bytes = encodeEligibleText(text, *current);
  candidate.result_fingerprint = checkpoint::fingerprintBytes(candidate.result_bytes);

  // BuildHunks takes the file's state along with the bytes, so this copy must carry the
  // candidate's fingerprint and not that of the current bytes.
  FileState file = authority.file;
  file.current = candidate.result_fingerprint;
  const HunkResult revalidated =
      BuildHunks(authority.scope, authority.before_bytes, file, candidate.result_bytes);
  if (revalidated.file_level) {
    return std::unexpected(
        i18n::SayError(i18n::text::kRejectNotRevalidatedFmt, std::string_view(revalidated.reason)));
  }
  if (!sameUnrelatedHunks(hunks, hunk_id, revalidated)) {
    return std::unexpected(altersUnrelatedHunk());
  }
  candidate.unrelated_hunks_preserved = true;
  return candidate;
}

Result<checkpoint::Fingerprint> ExpectedRejectResultFingerprint(std::string_view hunk_id,
                                                                const RejectSnapshotAuthority& authority) {
  rejectCandidate candidate = TRY(planRejectCandidate(hunk_id, authority));
  if (!candidate.unrelated_hunks_preserved) {
    return std::unexpected(altersUnrelatedHunk());
  }
  return candidate.result_fingerprint;
}

}  // namespace kestrune::provenance
