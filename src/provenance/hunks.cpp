/*
 * Turns the difference between a file's before bytes and its current bytes into hunks with ids, or
 * into one file-level result that carries the reason. BuildHunks runs its checks in a fixed order
 * and stops at the first that fails, so the order decides which reason is reported. Once both
 * sides are decoded and agree in format, cutHunks makes the snapshot id, runs the diff and hands
 * its text to parseUnifiedHunks. Hunk ids are hashed over the snapshot id, so that id has to exist
 * before the diff is parsed.
 */
#include "provenance/hunks.h"

#include <re2/re2.h>

#include <charconv>

#include "base/filepath.h"
#include "base/strings.h"
#include "diff/change.h"
#include "provenance/ids.h"
#include "provenance/text.h"

namespace kestrune::provenance {
namespace {

using checkpoint::Fingerprint;

const RE2& headerPattern() {
  // Latin-1, so that '.' takes any byte as Go's takes any rune, and the pattern is
  // compiled once.
  static const RE2 pattern(R"(@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@.*)", RE2::Latin1);
  return pattern;
}

HunkResult fileLevel(std::string_view reason) {
  HunkResult r;
  r.file_level = true;
  r.reason = reason;
  return r;
}

// A side of a header; an absent count is one line.
bool parseRange(const re2::StringPiece& start, const re2::StringPiece& count, LineRange* out) {
  auto number = [](const re2::StringPiece& digits, int64_t* value) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *value);
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  // RE2 gives an unmatched optional group a null data pointer, so "-3" yields start 3 and count 1,
  // while "+9,0" yields count 0. The pattern admits digits only, which leaves overflow as the way
  // a conversion fails.
  out->count = 1;
  return number(start, &out->start) && (count.data() == nullptr || number(count, &out->count));
}

struct HeaderMatch {
  bool header = false;   // the line is a hunk header
  bool numbers = false;  // and its numbers convert
  Hunk hunk;
};

// The match is anchored at both ends, so a body line whose text looks like a header is not taken
// for one: its leading space, plus or minus stands before the "@@". Header and numbers are
// reported apart so that the parser can reject an oversized number instead of reading that line as
// body.
HeaderMatch matchHeader(std::string_view line) {
  HeaderMatch m;
  re2::StringPiece groups[4];
  m.header = RE2::FullMatch(re2::StringPiece(line.data(), line.size()), headerPattern(), &groups[0],
                            &groups[1], &groups[2], &groups[3]);
  if (!m.header) return m;
  m.hunk.header = line;
  m.numbers =
      parseRange(groups[0], groups[1], &m.hunk.before) && parseRange(groups[2], groups[3], &m.hunk.after);
  return m;
}

// Absent bytes, unlike empty ones, have the zero fingerprint.
Fingerprint fingerprintOf(std::optional<std::string_view> bytes) {
  return bytes ? checkpoint::fingerprintBytes(*bytes) : checkpoint::absentFingerprint();
}

HunkResult withFormat(HunkResult r, const eligibleText& format) {
  r.encoding = format.encoding;
  r.bom = format.bom;
  r.eol = format.eol;
  r.final_newline = format.final_newline;
  return r;
}

// Both sides decoded into one format: the diff between them, cut into hunks.
HunkResult cutHunks(const SnapshotScope& scope, std::optional<std::string_view> before, const FileState& file,
                    const eligibleText& before_text, const eligibleText& current_text,
                    std::string_view current) {
  const Fingerprint current_fp = checkpoint::fingerprintBytes(current);
  // An absent fingerprint in file.current switches this check off. The refusal comes before the
  // snapshot id is made, so it carries the format but no id.
  if (file.current != checkpoint::absentFingerprint() && file.current != current_fp) {
    return withFormat(fileLevel("stale-current-fingerprint"), current_text);
  }
  const std::string path = filepath::Clean(file.path);
  HunkResult result;
  result.snapshot_id = snapshotID(scope, path, fingerprintOf(before), current_fp, current_text);
  auto refused = [&](std::string_view reason) {
    HunkResult r = fileLevel(reason);
    r.snapshot_id = result.snapshot_id;
    return withFormat(std::move(r), current_text);
  };
  diff::BuildOptions options;
  options.context_lines = 3;
  options.old_label = "before/" + path;
  options.new_label = "current/" + path;
  options.mode = "preview";
  // Both sides are compared with plain line feeds, so hunk lines of a CRLF file hold no carriage
  // return; the eol field of the result records the file's own style.
  const diff::Change change = diff::BuildWithOptions(path, withLineFeeds(before_text.text),
                                                     withLineFeeds(current_text.text), "modify", options);
  if (change.binary) return refused("binary");
  if (strings::HasPrefix(change.diff, "(diff omitted:")) return refused("diff-too-large");
  // An unchanged file is a success without hunks. It has to leave here, because parseUnifiedHunks
  // returns nothing for empty text and the result would become diff-parse-failed.
  if (change.diff.empty()) return withFormat(std::move(result), current_text);
  auto hunks = parseUnifiedHunks(change.diff, result.snapshot_id, path, current_fp);
  if (!hunks) return refused("diff-parse-failed");
  result.hunks = std::move(*hunks);
  return withFormat(std::move(result), current_text);
}

}  // namespace

std::optional<std::vector<Hunk>> parseUnifiedHunks(std::string_view diff, std::string_view snapshot_id,
                                                   std::string_view path, const Fingerprint& current) {
  std::vector<std::string> lines = strings::Split(diff, "\n");
  // Text that ends in a line feed splits into one extra empty piece, which would otherwise join
  // the last hunk's body and change its id.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::vector<Hunk> hunks;
  for (std::string& line : lines) {
    if (HeaderMatch next = matchHeader(line); next.header) {
      if (!next.numbers || (!hunks.empty() && hunks.back().lines.empty())) return std::nullopt;
      hunks.push_back(std::move(next.hunk));
    } else if (!hunks.empty()) {
      hunks.back().lines.push_back(std::move(line));
    }
  }
  if (hunks.empty() || hunks.back().lines.empty()) return std::nullopt;
  // Ids wait until every body is complete. Path and current fingerprint are not hashed here, since
  // the snapshot id that cutHunks passes already covers them.
  for (Hunk& h : hunks) {
    PartsID id("hunk");
    id.Add(snapshot_id);
    id.Add(h.header);
    for (const std::string& line : h.lines) id.Add(line);
    h.id = id.Sum();
    h.snapshot_id = snapshot_id;
    h.path = path;
    h.current_fingerprint = current;
  }
  return hunks;
}

HunkResult BuildHunks(const SnapshotScope& scope, std::optional<std::string_view> before,
                      const FileState& file, std::string_view current) {
  if (!file.hunk_eligible) {
    std::string_view reason = strings::TrimSpace(file.hunk_unavailable_reason);
    return fileLevel(reason.empty() ? "hunk-ineligible" : reason);
  }
  if (!file.earliest_before || !file.earliest_before->content) return fileLevel("missing-before-state");
  if (strings::TrimSpace(scope.root_id).empty() || strings::TrimSpace(scope.session_id).empty()) {
    return fileLevel("invalid-snapshot-scope");
  }
  auto before_text = exactUTF8(before.value_or(""));
  if (!before_text) return fileLevel(before_text.error());
  auto current_text = exactUTF8(current);
  if (!current_text) return fileLevel(current_text.error());
  if (before_text->encoding != current_text->encoding || before_text->bom != current_text->bom) {
    return fileLevel("encoding-mismatch");
  }
  // A side without line breaks fits either style: "abc" against "abc\r\nd\r\n" passes, and the
  // result takes crlf from the current side.
  if (before_text->eol != current_text->eol && before_text->eol != kEOLNone &&
      current_text->eol != kEOLNone) {
    return fileLevel("eol-changed");
  }
  // The decoded text leaves out a byte order mark, so the snapshot's content is compared without
  // one.
  if (before_text->text != *file.earliest_before->content) return fileLevel("before-state-mismatch");
  return cutHunks(scope, before, file, *before_text, *current_text, current);
}

}  // namespace kestrune::provenance
