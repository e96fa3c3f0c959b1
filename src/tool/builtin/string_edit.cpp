/*
 * Finds an old piece of text in a content and swaps in the new one: first by exact bytes, then
 * with "\r\n" endings, then line by line, forgiving blanks, tabs and copied line numbers.
 * applyOldStringEdit drives this, and each search ends as byte ranges into the unchanged content,
 * from which replaceEditRanges builds the result. A looser search runs only when the stricter one
 * found nothing, so an ambiguous exact match is reported, not narrowed down. The error builders
 * search the content again on their own for line numbers to show.
 */
#include "tool/builtin/string_edit.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"

namespace kestrune::tool::builtin {
namespace {

constexpr std::string_view kArrow = "→";
constexpr std::string_view kRetryHint =
    " Re-read the current file before retrying; if several related edits target the same area, combine the "
    "final replacements in one multi_edit call.";

// raw is a view, so the split text must outlive the segment; start and end are byte offsets into
// that text, with end just past the "\n".
struct LineSegment {
  std::string_view raw;  // with its "\n", if it has one
  size_t start = 0;
  size_t end = 0;
};

// A final "\n" opens no further line: "a\nb" gives offsets 0-2 and 2-3, "a\n" gives only 0-2, and
// empty text gives none.
std::vector<LineSegment> splitLineSegments(std::string_view text) {
  std::vector<LineSegment> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back({text.substr(pos, end - pos), pos, end});
    pos = end;
  }
  return out;
}

bool lineHasNewline(std::string_view line) {
  return line.ends_with('\n');
}

std::string_view withoutNewline(std::string_view line) {
  return lineHasNewline(line) ? line.substr(0, line.size() - 1) : line;
}

// The line after a read_file prefix (blanks, digits, "→"), and whether it had one.
std::pair<std::string_view, bool> stripReadFileLinePrefix(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == digits || !line.substr(i).starts_with(kArrow)) return {line, false};
  return {line.substr(i + kArrow.size()), true};
}

bool allLinesHaveReadFilePrefix(const std::vector<LineSegment>& lines) {
  if (lines.empty()) return false;
  return std::all_of(lines.begin(), lines.end(), [](const LineSegment& l) {
    return stripReadFileLinePrefix(withoutNewline(l.raw)).second;
  });
}

// The differences a comparison overlooks. The first flag concerns the old text only: rangesForMode
// passes false for content lines, so they keep any prefix.
struct FuzzyMode {
  bool strip_old_read_prefixes = false;
  bool trim_trailing = false;
  bool expand_tabs = false;
  bool trim_leading = false;
};

std::string expandTabs(std::string_view s) {
  return strings::ReplaceAll(s, "\t", "    ");
}

// The line as the mode compares it, without its newline (callers compare the
// newlines separately, which is the same as appending one to both sides).
std::string normalizeFuzzyLine(std::string_view line, const FuzzyMode& mode, bool strip_prefix) {
  std::string_view s = withoutNewline(line);
  if (strip_prefix) s = stripReadFileLinePrefix(s).first;
  // The "\r" of a "\r\n" ending goes with the trailing blanks, which lets an old "a\n" match "a
  // \r\n".
  if (mode.trim_trailing) s = strings::TrimRight(s, " \t\r");
  std::string out = mode.expand_tabs ? expandTabs(s) : std::string(s);
  if (mode.trim_leading) out = std::string(strings::TrimLeft(out, " \t"));
  return out;
}

// Where the replaced range stops in its last line. Old text without a final "\n" leaves the file's
// line ending in place: for a first line "x \r\n" (end 4) and old "x", cut is 2 and the range ends
// at 2, trailing blank included.
size_t fuzzyWindowEnd(const LineSegment& content_line, std::string_view old_line) {
  if (lineHasNewline(old_line)) return content_line.end;
  std::string_view raw = content_line.raw;
  if (!lineHasNewline(raw)) return content_line.end;
  // A bare "\n" has no byte before it, so the look for a "\r" at size() - 2 would run out of
  // bounds.
  if (raw.size() == 1) return content_line.end - 1;
  size_t cut = 1;
  if (raw[raw.size() - 2] == '\r') cut = 2;
  return content_line.end - cut;
}

// old_lines must not be empty, since back() and the step of n rely on it; fuzzyEditRanges returns
// early on empty text.
std::vector<EditRange> rangesForMode(const std::vector<LineSegment>& content_lines,
                                     const std::vector<LineSegment>& old_lines, const FuzzyMode& mode) {
  std::vector<std::string> old_norm, content_norm;
  old_norm.reserve(old_lines.size());
  for (const auto& l : old_lines)
    old_norm.push_back(normalizeFuzzyLine(l.raw, mode, mode.strip_old_read_prefixes));
  // Each content line is normalised once, not once per window position: the
  // comparison is the same, the cost linear in the content.
  content_norm.reserve(content_lines.size());
  for (const auto& l : content_lines) content_norm.push_back(normalizeFuzzyLine(l.raw, mode, false));

  auto window_matches = [&](size_t at) {
    for (size_t j = 0; j < old_lines.size(); ++j) {
      // The check is one-sided: an old line ending in "\n" needs one in the file, while a last old
      // line without it matches either way.
      if (lineHasNewline(old_lines[j].raw) && !lineHasNewline(content_lines[at + j].raw)) return false;
      if (content_norm[at + j] != old_norm[j]) return false;
    }
    return true;
  };

  std::vector<EditRange> out;
  const size_t n = old_lines.size();
  for (size_t at = 0; at + n <= content_lines.size();) {
    if (window_matches(at)) {
      out.push_back(
          {content_lines[at].start, fuzzyWindowEnd(content_lines[at + n - 1], old_lines.back().raw)});
      // The search resumes after the matched lines, so the ranges are ascending and never overlap,
      // as replaceEditRanges needs.
      at += n;
    } else {
      ++at;
    }
  }
  return out;
}

std::string replaceEditRanges(std::string_view content, const std::vector<EditRange>& ranges,
                              std::string_view replacement) {
  std::string out(content);
  // Back to front, so a replacement of another length does not shift the offsets still to be used.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    out.replace(it->start, it->end - it->start, replacement);
  }
  return out;
}

std::vector<size_t> exactOccurrences(std::string_view content, std::string_view old_text) {
  std::vector<size_t> out;
  // An empty needle would match without moving pos on, and the loop would not end.
  if (old_text.empty()) return out;
  // memmem's two-way search, since find scans for the first byte, which in source
  // text (a tab, a blank) is on every line.
  for (size_t pos = 0; pos + old_text.size() <= content.size();) {
    const void* at = ::memmem(content.data() + pos, content.size() - pos, old_text.data(), old_text.size());
    if (at == nullptr) break;
    out.push_back(static_cast<size_t>(static_cast<const char*>(at) - content.data()));
    // Matches do not overlap: "aa" in "aaa" counts once.
    pos = out.back() + old_text.size();
  }
  return out;
}

std::string firstNonEmptyLine(std::string_view text) {
  for (const auto& piece : strings::Split(text, "\n")) {
    std::string_view trimmed = strings::TrimSpace(piece);
    if (!trimmed.empty()) return std::string(strings::TrimSuffix(trimmed, "\r"));
  }
  return "";
}

size_t commonPrefixLen(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

std::string toCRLF(std::string_view text) {
  // Existing "\r\n" is folded to "\n" first; otherwise it would gain a second "\r".
  return strings::ReplaceAll(strings::ReplaceAll(text, "\r\n", "\n"), "\n", "\r\n");
}

std::vector<EditRange> fuzzyEditRanges(std::string_view content, std::string_view old_text) {
  if (old_text.empty() || content.empty()) return {};
  const auto content_lines = splitLineSegments(content);
  const auto old_lines = splitLineSegments(old_text);
  if (old_lines.size() > content_lines.size()) return {};

  // Strictest first, as the first mode with a match decides. In "\tfoo\n    foo  \n", old "
  // foo\n" matches only the second line by trimming; expanding tabs too would match both and make
  // the edit ambiguous.
  std::vector<FuzzyMode> modes = {{false, true, false, false}, {false, true, true, false}};
  // Stripping is tried only when each old line carries a prefix; on some lines only, it is
  // compared as ordinary text.
  if (allLinesHaveReadFilePrefix(old_lines)) {
    modes.push_back({true, true, false, false});
    modes.push_back({true, true, true, false});
  }
  for (const auto& mode : modes) {
    auto ranges = rangesForMode(content_lines, old_lines, mode);
    if (!ranges.empty()) return ranges;
  }
  return {};
}

OldStringEdit applyOldStringEdit(std::string_view content, std::string_view old_text,
                                 std::string_view new_text, bool replace_all) {
  // An old text written with "\n" matches a file written with "\r\n"; the
  // replacement then takes the file's endings too.
  std::string old_s(old_text), new_s(new_text);
  auto exact = exactOccurrences(content, old_s);
  if (exact.empty() && strings::Contains(content, "\r\n") && strings::Contains(content, toCRLF(old_s))) {
    old_s = toCRLF(old_s);
    new_s = toCRLF(new_s);
    // Searched anew, because the offsets and old_s.size() must belong to the same text when the
    // ranges are built.
    exact = exactOccurrences(content, old_s);
  }
  const int count = static_cast<int>(exact.size());
  auto replace_exact = [&] {
    std::vector<EditRange> ranges;
    for (size_t pos : exact) ranges.push_back({pos, pos + old_s.size()});
    return replaceEditRanges(content, ranges, new_s);
  };
  auto tolerant_replacement = [&] {
    // One "\r\n" anywhere in the content is enough to give the whole new text "\r\n" endings.
    return strings::Contains(content, "\r\n") ? toCRLF(new_text) : std::string(new_text);
  };

  if (replace_all) {
    if (count > 0) return {replace_exact(), count, count, false};
    auto ranges = fuzzyEditRanges(content, old_text);
    if (ranges.empty()) return {std::string(content), 0, 0, false};
    int n = static_cast<int>(ranges.size());
    return {replaceEditRanges(content, ranges, tolerant_replacement()), n, n, true};
  }
  if (count == 1) return {replace_exact(), 1, 1, false};
  if (count > 1) return {std::string(content), 0, count, false};
  auto ranges = fuzzyEditRanges(content, old_text);
  if (ranges.size() == 1) return {replaceEditRanges(content, ranges, tolerant_replacement()), 1, 1, true};
  // Zero ranges or at least two reach this return, so matches is never 1 here and callers can tell
  // missing from ambiguous.
  return {std::string(content), 0, static_cast<int>(ranges.size()), false};
}

NearestLine nearestContentLine(std::string_view old_text, std::string_view content) {
  std::string_view first = old_text.substr(0, std::min(old_text.find('\n'), old_text.size()));
  first = strings::TrimRight(stripReadFileLinePrefix(first).first, " \t\r");
  const std::string expanded_key = expandTabs(first);
  // A view into expanded_key, which must therefore stay alive through the loop.
  const std::string_view key = strings::TrimSpace(expanded_key);
  if (key.empty()) return {};

  NearestLine best;
  size_t best_len = 0;
  int number = 0;
  for (const auto& line : splitLineSegments(content)) {
    ++number;
    std::string_view bare = withoutNewline(line.raw);
    const std::string expanded = expandTabs(bare);
    size_t len = commonPrefixLen(strings::TrimSpace(expanded), key);
    // Strictly greater, so the earliest line wins a tie.
    if (len > best_len) {
      best_len = len;
      best = {number, std::string(bare), true};
    }
  }
  // One or two shared bytes, such as a lone brace, are too little to name a line as near.
  if (best_len < 3) return {};
  return best;
}

std::string oldStringMatchLineSummary(std::string_view old_text, std::string_view content, int limit) {
  if (limit <= 0) return "";
  const std::string key = firstNonEmptyLine(old_text);
  if (key.empty()) return "";
  std::vector<int> numbers;
  int number = 0;
  for (const auto& line : splitLineSegments(content)) {
    ++number;
    std::string_view bare = strings::TrimSuffix(withoutNewline(line.raw), "\r");
    if (strings::Contains(bare, key)) numbers.push_back(number);
  }
  if (numbers.empty()) return "";
  std::string out = "; matching lines include ";
  for (size_t i = 0; i < numbers.size(); ++i) {
    // Reached only when more than limit lines match: six lines at limit 5 print five numbers, then
    // ", ...".
    if (i == static_cast<size_t>(limit)) {
      out += ", ...";
      break;
    }
    if (i > 0) out += ", ";
    out += std::to_string(numbers[i]);
  }
  return out;
}

Error oldStringNotFoundError(std::string_view path, std::string_view old_text, std::string_view content) {
  NearestLine nearest = nearestContentLine(old_text, content);
  if (nearest.found) {
    return Error::New(Sprintf("old_string not found in %s (nearest line %d: %q).%s", path, nearest.number,
                              nearest.text, kRetryHint));
  }
  return Error::New(Sprintf("old_string not found in %s.%s", path, kRetryHint));
}

Error oldStringNotUniqueError(std::string_view path, std::string_view old_text, std::string_view content,
                              int matches, bool replace_all_hint) {
  // The summary is empty when no line holds the key literally, as after tolerant matches of
  // "1→foo" against "foo"; the sentence reads on without it.
  std::string text = Sprintf(
      "old_string is not unique in %s (%d matches)%s; add nearby unique code, not just repeated separator "
      "lines",
      path, matches, oldStringMatchLineSummary(old_text, content, 5));
  if (replace_all_hint) text += ", or set replace_all if every match should change";
  return Error::New(text);
}

}  // namespace kestrune::tool::builtin
