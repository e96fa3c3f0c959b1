/*
 * Builds the record of one file's change from its old and new text, and converts that record to
 * and from JSON. The public builders all end in buildRecord, which settles mode and labels, then
 * returns early for binary texts, equal texts and windows too large to diff. Otherwise it computes
 * line edits, tallies them and renders the unified diff, from which the hunks are counted. It sees
 * the texts only as views, so the builders copy or move them into the record afterwards.
 */
#include "diff/change.h"

#include <algorithm>
#include <unordered_map>

#include "diff/common_ends.h"
#include "diff/myers.h"

namespace kestrune::diff {
namespace detail {

// The lines are views into text, so its buffer must outlive them. Empty text has no lines, but
// "\n" has one empty line: its newline is dropped and the empty rest is still pushed.
SplitLines splitLines(std::string_view text) {
  SplitLines out;
  if (text.empty()) return out;
  if (text.ends_with('\n')) {
    out.ended_with_newline = true;
    text.remove_suffix(1);
  }
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.lines.push_back(text.substr(start));
      return out;
    }
    out.lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace detail

namespace {

size_t LineCount(std::string_view text) {
  return detail::splitLines(text).lines.size();
}

std::pair<int, int> tallyEdits(std::string_view old_text, const std::vector<Edit>& edits) {
  int added = 0, removed = 0;
  for (const Edit& e : edits) {
    added += static_cast<int>(LineCount(e.replacement));
    // A reversed range, or one past the old text, adds nothing to removed; the check also keeps
    // substr from throwing on a start beyond the end.
    if (e.start <= e.end && e.end <= old_text.size()) {
      removed += static_cast<int>(LineCount(old_text.substr(e.start, e.end - e.start)));
    }
  }
  return {added, removed};
}

// Lines taken out of a multiset of the old lines: moved lines count neither way.
std::pair<int, int> approximateCounts(std::string_view old_text, std::string_view new_text) {
  const std::vector<std::string_view> old_lines = detail::splitLines(old_text).lines;
  const std::vector<std::string_view> new_lines = detail::splitLines(new_text).lines;
  // Old lines a, a, b against new lines a, b, b: the pool starts as a:2, b:1, the second new b
  // finds nothing left and counts as added, and the unused a counts as removed, giving 1 and 1.
  std::unordered_map<std::string_view, int> pool;
  for (std::string_view l : old_lines) ++pool[l];
  int added = 0;
  for (std::string_view l : new_lines) {
    auto it = pool.find(l);
    if (it != pool.end() && it->second > 0) {
      --it->second;
    } else {
      ++added;
    }
  }
  int removed = 0;
  for (const auto& [line, n] : pool) removed += n;
  return {added, removed};
}

// The lines of the changed window, old and new together, by splitLines' reckoning:
// every line but the equal ones the texts begin with and, after those, end with.
// Counted from the bytes both texts share at their ends, never splitting them, and
// counting newlines only after the common head.
size_t changedWindow(std::string_view old_text, std::string_view new_text) {
  auto body = [](std::string_view text) {
    return text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  };
  const std::string_view a = body(old_text), b = body(new_text);
  // An empty text has no lines, yet its body looks the same as that of "\n", which has one; hence
  // the test on the full texts.
  if (old_text.empty() || new_text.empty()) {
    return (old_text.empty() ? 0 : detail::countNewlines(a) + 1) +
           (new_text.empty() ? 0 : detail::countNewlines(b) + 1);
  }
  // Lines ending before the first differing byte are equal, and so is the one that
  // ends right at it in both texts; likewise from the ends.
  const size_t m = detail::commonPrefix(a, b);
  // For "a\nb\nc\n" against "a\nX\nc\n", m and t are both 2 and the tail holds one newline. Each
  // side has 2 lines after the head, one of them shared at the end, so the window is 1 + 1 = 2.
  const size_t t = detail::commonSuffix(a, b, std::string_view::npos);
  const bool ends_at_m = (m == a.size() || a[m] == '\n') && (m == b.size() || b[m] == '\n');
  const bool starts_at_t =
      (t == a.size() || a[a.size() - t - 1] == '\n') && (t == b.size() || b[b.size() - t - 1] == '\n');
  const size_t tail_newlines = detail::countNewlines(a.substr(a.size() - t));
  // The lines of a text left after the common head.
  auto after_head = [&](std::string_view x) {
    // Head and tail can overlap in the shorter text: for "a" against "a\na" both are 1 byte long,
    // more than "a" holds. The length x.size() - t - m would then wrap around, so the newlines are
    // counted straight from m.
    const size_t newlines = m + t <= x.size()
                                ? detail::countNewlines(x.substr(m, x.size() - t - m)) + tail_newlines
                                : detail::countNewlines(x.substr(m));
    return newlines + 1 - (ends_at_m ? 1 : 0);
  };
  const size_t rest_a = after_head(a), rest_b = after_head(b);
  // The cap by both rests keeps a line already taken by the head from being taken again by the
  // tail. In the "a" against "a\na" case rest_a is 0, and subtracting an uncapped suffix of 1
  // would wrap the unsigned result.
  const size_t suffix = std::min({tail_newlines + (starts_at_t ? 1 : 0), rest_a, rest_b});
  return (rest_a - suffix) + (rest_b - suffix);
}

std::string OmittedNote(std::string_view why, int added, int removed) {
  return "(diff omitted: " + std::string(why) + " \xE2\x80\x94 +" + std::to_string(added) + " / -" +
         std::to_string(removed) + " lines)";
}

// Lines of file text carry a leading space, "-" or "+" in the diff, so one that itself reads "@@ "
// is not mistaken for a header.
size_t CountHunks(std::string_view diff) {
  size_t n = 0;
  for (size_t pos = diff.find("\n@@ "); pos != std::string_view::npos; pos = diff.find("\n@@ ", pos + 1)) ++n;
  return n;
}

}  // namespace

namespace {

// Everything of the record but the two texts, which the callers fill as they own them.
Change buildRecord(std::string_view path, std::string_view old_text, std::string_view new_text,
                   std::string_view kind, const BuildOptions& options) {
  // Zero is kept as a request for no context; only negative values become 3.
  const int context = options.context_lines < 0 ? 3 : options.context_lines;
  const std::string mode = options.mode.empty() ? "patch" : options.mode;
  const bool preview = mode == "preview";
  // A label given by the caller is used whole; the path is appended only to the default prefix.
  const std::string old_label =
      !options.old_label.empty() ? options.old_label : (preview ? "before/" : "a/") + std::string(path);
  const std::string new_label =
      !options.new_label.empty() ? options.new_label : (preview ? "after/" : "b/") + std::string(path);

  Change c;
  c.path = path;
  c.kind = kind;
  if (mode != "patch") c.mode = mode;
  // This comes before the equality test, so identical texts holding a NUL are still marked binary.
  // Counts, hunks and diff keep their empty defaults.
  if (old_text.find('\0') != std::string_view::npos || new_text.find('\0') != std::string_view::npos) {
    c.binary = true;
    return c;
  }
  if (old_text == new_text) return c;

  // A window of exactly the limit is still diffed. The hunk count stays 0 on this path, though the
  // diff field holds a note.
  if (changedWindow(old_text, new_text) > static_cast<size_t>(kMaxDiffWindowLines)) {
    auto [added, removed] = approximateCounts(old_text, new_text);
    c.added = added;
    c.removed = removed;
    c.diff = OmittedNote("change too large to render", added, removed);
    return c;
  }

  std::vector<Edit> edits = LineEdits(old_text, new_text);
  std::tie(c.added, c.removed) = tallyEdits(old_text, edits);
  auto unified = ToUnified(old_label, new_label, old_text, edits, context);
  // The exact tallies set above are replaced here too, so that the counts in the record and in the
  // note agree.
  if (!unified) {
    auto [added, removed] = approximateCounts(old_text, new_text);
    c.added = added;
    c.removed = removed;
    c.diff = OmittedNote("failed to render", added, removed);
    return c;
  }
  c.diff = std::move(*unified);
  c.hunks = static_cast<int>(CountHunks(c.diff));
  return c;
}

}  // namespace

Change BuildWithOptions(std::string_view path, std::string_view old_text, std::string_view new_text,
                        std::string_view kind, const BuildOptions& options) {
  Change c = buildRecord(path, old_text, new_text, kind, options);
  c.old_text = old_text;
  c.new_text = new_text;
  return c;
}

Change Build(std::string_view path, std::string_view old_text, std::string_view new_text,
             std::string_view kind) {
  return BuildWithOptions(path, old_text, new_text, kind, BuildOptions{});
}

Change BuildTaking(std::string_view path, std::string old_text, std::string new_text, std::string_view kind) {
  // The record must be built before the moves below, because buildRecord reads both strings
  // through views.
  Change c = buildRecord(path, old_text, new_text, kind, BuildOptions{});
  c.old_text = std::move(old_text);
  c.new_text = std::move(new_text);
  return c;
}

void to_json(Json& j, const Change& c) {
  j = Json::object();
  j["path"] = c.path;
  j["kind"] = c.kind;
  j["old_text"] = c.old_text;
  j["new_text"] = c.new_text;
  j["added"] = c.added;
  j["removed"] = c.removed;
  j["diff"] = c.diff;
  j["binary"] = c.binary;
  // Only mode and hunks are left out at their defaults; zero counts and a false binary are still
  // written.
  if (!c.mode.empty()) j["mode"] = c.mode;
  if (c.hunks != 0) j["hunks"] = c.hunks;
}

Error ChangeFromJson(const Json& j, Change* c) {
  if (!j.is_object()) return ExpectType(j, Json::value_t::object, "Change");
  // Parsing fills a local record, so an error leaves *c untouched. Success replaces it whole,
  // which also clears any correlation or old_bytes it held.
  Change out;
  if (Error err = GetString(j, "path", &out.path)) return err;
  if (Error err = GetString(j, "kind", &out.kind)) return err;
  if (Error err = GetString(j, "old_text", &out.old_text)) return err;
  if (Error err = GetString(j, "new_text", &out.new_text)) return err;
  if (Error err = GetInt(j, "added", &out.added)) return err;
  if (Error err = GetInt(j, "removed", &out.removed)) return err;
  if (Error err = GetString(j, "diff", &out.diff)) return err;
  if (Error err = GetBool(j, "binary", &out.binary)) return err;
  if (Error err = GetString(j, "mode", &out.mode)) return err;
  if (Error err = GetInt(j, "hunks", &out.hunks)) return err;
  *c = std::move(out);
  return {};
}

}  // namespace kestrune::diff
