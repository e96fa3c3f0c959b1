/*
 * Compares two texts line by line and writes the differences as a unified diff. LineEdits cuts off
 * the whole lines shared at both ends, maps the lines between to integers, lets Myers flag the
 * deleted and inserted ones, and turns runs of flags into byte-range edits. ToUnified takes edits
 * in ascending order, converts their offsets to line indexes with a cursor over the old text, and
 * groups them into hunks before printing. Lines and replacements are views, so the texts must
 * outlive the edits.
 */
#include "diff/myers.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <unordered_map>

#include "base/format.h"
#include "diff/common_ends.h"

namespace kestrune::diff {
namespace {

// Lines with their terminators; the last may lack one.
std::vector<std::string_view> LinesWithEnds(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// Works on line ids. Diagonal d holds the points with x - y = d, where x counts lines of a and y
// lines of b. F(d) is the largest x the forward search has reached on d, B(d) the smallest the
// backward one has. Both vectors are held by reference and must outlive the object.
class Myers {
 public:
  Myers(const std::vector<int>& a, const std::vector<int>& b)
      : a_(a), b_(b), deleted_(a.size()), inserted_(b.size()) {
    // Diagonals run from -b.size() to a.size(), and the search also touches one neighbour beyond
    // each end. With 4 lines in a and 3 in b, d goes from -4 to 5, which gives indexes 0 to 9 in
    // 10 slots.
    const size_t diags = a.size() + b.size() + 3;
    fd_.assign(diags, 0);
    bd_.assign(diags, 0);
    offset_ = static_cast<int64_t>(b.size()) + 1;
  }

  void Run() { Compare(0, static_cast<int64_t>(a_.size()), 0, static_cast<int64_t>(b_.size())); }
  const std::vector<char>& deleted() const { return deleted_; }
  const std::vector<char>& inserted() const { return inserted_; }

 private:
  int64_t& F(int64_t d) { return fd_[static_cast<size_t>(d + offset_)]; }
  int64_t& B(int64_t d) { return bd_[static_cast<size_t>(d + offset_)]; }

  void Compare(int64_t xoff, int64_t xlim, int64_t yoff, int64_t ylim) {
    for (;;) {
      while (xoff < xlim && yoff < ylim && a_[xoff] == b_[yoff]) ++xoff, ++yoff;
      while (xlim > xoff && ylim > yoff && a_[xlim - 1] == b_[ylim - 1]) --xlim, --ylim;
      if (xoff == xlim) {
        for (int64_t y = yoff; y < ylim; ++y) inserted_[y] = 1;
        return;
      }
      if (yoff == ylim) {
        for (int64_t x = xoff; x < xlim; ++x) deleted_[x] = 1;
        return;
      }
      // Here both ranges are non-empty and differ in their first and last lines. MiddleSnake
      // relies on that: it starts from the bare corners without following equal lines there.
      auto [xmid, ymid] = MiddleSnake(xoff, xlim, yoff, ylim);
      // Recurse on the smaller half, loop on the other, to bound the stack depth.
      if ((xmid - xoff) + (ymid - yoff) < (xlim - xmid) + (ylim - ymid)) {
        Compare(xoff, xmid, yoff, ymid);
        xoff = xmid;
        yoff = ymid;
      } else {
        Compare(xmid, xlim, ymid, ylim);
        xlim = xmid;
        ylim = ymid;
      }
    }
  }

  // Searches forward from the start corner and backward from the end corner, one more edit each
  // per round, until the two meet on a diagonal. The meeting point lies on a shortest script, so
  // Compare can split there and solve the halves separately.
  std::pair<int64_t, int64_t> MiddleSnake(int64_t xoff, int64_t xlim, int64_t yoff, int64_t ylim) {
    const int64_t dmin = xoff - ylim, dmax = xlim - yoff;
    const int64_t fmid = xoff - yoff, bmid = xlim - ylim;
    int64_t fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    // Each edit moves to a neighbouring diagonal, so a script's length has the parity of fmid -
    // bmid. Odd lengths are met when the forward search is one edit ahead, even ones after the
    // backward step. For 3 lines against 2, fmid is 0 and bmid is 1, so the forward pass checks.
    const bool odd = ((fmid - bmid) & 1) != 0;
    F(fmid) = xoff;
    B(bmid) = xlim;
    for (;;) {
      if (fmin > dmin) {
        // The slot just outside the range may hold a value from an earlier call; -1 is below every
        // real x, so it loses the comparison. At the edge the range shrinks instead, which keeps
        // the round's diagonals two apart.
        F(--fmin - 1) = -1;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        F(++fmax + 1) = -1;
      } else {
        --fmax;
      }
      for (int64_t d = fmax; d >= fmin; d -= 2) {
        int64_t tlo = F(d - 1), thi = F(d + 1);
        // Coming from d + 1 is an insertion and keeps x; coming from d - 1 is a deletion and adds
        // one. The larger x wins: neighbours 3 and 5 give 5, while 5 and 5 give 6.
        int64_t x = tlo < thi ? thi : tlo + 1;
        int64_t y = x - d;
        while (x < xlim && y < ylim && a_[x] == b_[y]) ++x, ++y;
        F(d) = x;
        if (odd && bmin <= d && d <= bmax && B(d) <= x) return {x, y};
      }
      if (bmin > dmin) {
        B(--bmin - 1) = INT64_MAX;
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        B(++bmax + 1) = INT64_MAX;
      } else {
        --bmax;
      }
      for (int64_t d = bmax; d >= bmin; d -= 2) {
        int64_t tlo = B(d - 1), thi = B(d + 1);
        // The mirror image: the smaller x wins, and INT64_MAX marks the neighbour not reached yet.
        // Neighbours 5 and 5 give 4.
        int64_t x = tlo < thi ? tlo : thi - 1;
        int64_t y = x - d;
        while (xoff < x && yoff < y && a_[x - 1] == b_[y - 1]) --x, --y;
        B(d) = x;
        if (!odd && fmin <= d && d <= fmax && x <= F(d)) return {x, y};
      }
    }
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<char> deleted_;
  std::vector<char> inserted_;
  std::vector<int64_t> fd_;
  std::vector<int64_t> bd_;
  int64_t offset_ = 0;
};

// The edits of LineEdits between two texts with nothing in common at either end.
std::vector<Edit> MiddleEdits(std::string_view old_text, std::string_view new_text) {
  std::vector<std::string_view> a_lines = LinesWithEnds(old_text);
  std::vector<std::string_view> b_lines = LinesWithEnds(new_text);
  std::unordered_map<std::string_view, int> ids;
  ids.reserve(a_lines.size() + b_lines.size());
  // Both texts share one id table, so equal lines get equal numbers: "x", "y", "x" against "y",
  // "z" become 0, 1, 0 and 1, 2. The terminator is part of the key, so a last line without one
  // differs from the same line with one.
  auto intern = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (std::string_view l : lines)
      out.push_back(ids.emplace(l, static_cast<int>(ids.size())).first->second);
    return out;
  };
  std::vector<int> a = intern(a_lines);
  std::vector<int> b = intern(b_lines);
  Myers m(a, b);
  m.Run();

  // Entry i is the byte where line i begins; the extra last entry is the text's size, needed for
  // edits that reach or sit at the end.
  std::vector<size_t> a_off(a_lines.size() + 1, 0), b_off(b_lines.size() + 1, 0);
  for (size_t i = 0; i < a_lines.size(); ++i) a_off[i + 1] = a_off[i] + a_lines[i].size();
  for (size_t j = 0; j < b_lines.size(); ++j) b_off[j + 1] = b_off[j] + b_lines[j].size();

  std::vector<Edit> edits;
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && !m.deleted()[i] && !m.inserted()[j]) {
      ++i, ++j;
      continue;
    }
    // Unflagged lines pair up in order, so at least one flag is set here and the loop advances.
    // Neighbouring deletions and insertions become one edit; with no deletions, start equals end.
    size_t i0 = i, j0 = j;
    while (i < a.size() && m.deleted()[i]) ++i;
    while (j < b.size() && m.inserted()[j]) ++j;
    edits.push_back({a_off[i0], a_off[i], new_text.substr(b_off[j0], b_off[j] - b_off[j0])});
  }
  return edits;
}

// The bytes of the whole lines both texts begin with, and of those they end with
// after that head: the lines Myers would strip before its first snake, found by
// comparing bytes instead of hashing every line of a large file.
std::pair<size_t, size_t> CommonLines(std::string_view a, std::string_view b) {
  const size_t differ = detail::commonPrefix(a, b);
  const size_t last_nl = differ == 0 ? std::string_view::npos : a.rfind('\n', differ - 1);
  const size_t head = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  // The limit keeps the tail from overlapping the head in the shorter text. For "a\na\n" against
  // "a\n" the head is 2 bytes and the limit 0, which leaves the second "a\n" as the deletion.
  size_t tail = detail::commonSuffix(a, b, std::min(a.size(), b.size()) - head);
  // The tail must begin a line in both texts. "b\n" and "ab\n" share 2 bytes, but in the second
  // they start mid-line, so the tail shrinks to 0.
  auto line_start = [head](std::string_view text, size_t at) { return at == head || text[at - 1] == '\n'; };
  while (tail > 0 && !(line_start(a, a.size() - tail) && line_start(b, b.size() - tail))) --tail;
  return {head, tail};
}

}  // namespace

std::vector<Edit> LineEdits(std::string_view old_text, std::string_view new_text) {
  const auto [head, tail] = CommonLines(old_text, new_text);
  std::vector<Edit> edits = MiddleEdits(old_text.substr(head, old_text.size() - head - tail),
                                        new_text.substr(head, new_text.size() - head - tail));
  for (Edit& e : edits) {
    // Offsets were relative to the middle part; replacement is a view and needs no shift.
    e.start += head;
    e.end += head;
  }
  return edits;
}

namespace {

struct Line {
  char kind;  // ' ', '-', '+'
  std::string_view content;
};

struct Hunk {
  int64_t from_line = 0;  // 1-based
  int64_t to_line = 0;
  std::vector<Line> lines;
};

// The lines of a text (with their terminators) reached by index without splitting
// all of it: a cursor steps from line to line, and since a diff's edits come in
// order, only the lines near them are visited; the rest are only counted.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  // Whether the text has a line i.
  bool Has(int64_t i) {
    Seek(i);
    return offset_ < text_.size();
  }

  // Line i, when the text has one.
  std::string_view Line(int64_t i) {
    Seek(i);
    const size_t nl = text_.find('\n', offset_);
    return text_.substr(offset_, nl == std::string_view::npos ? std::string_view::npos : nl + 1 - offset_);
  }

  // The index of the line that begins at offset (the number of lines at the end of
  // the text), -1 when no line begins there.
  int64_t IndexAt(size_t offset) {
    if (offset > text_.size() || (offset > 0 && offset < text_.size() && text_[offset - 1] != '\n'))
      return -1;
    if (offset == text_.size()) {
      // The cursor stays where it is for the end offset. An unterminated last line has no newline
      // to count and is added here: "a\nb" from the start gives 1 + 1 = 2.
      const bool open_last = offset_ < text_.size() && !text_.ends_with('\n');
      return index_ + static_cast<int64_t>(detail::countNewlines(text_.substr(offset_))) +
             (open_last ? 1 : 0);
    }
    if (offset >= offset_) {
      index_ += static_cast<int64_t>(detail::countNewlines(text_.substr(offset_, offset - offset_)));
    } else {
      index_ -= static_cast<int64_t>(detail::countNewlines(text_.substr(offset, offset_ - offset)));
    }
    offset_ = offset;
    return index_;
  }

 private:
  void Seek(int64_t i) {
    // index_ grows even when offset_ is already at the end, so ask for at most the first index
    // past the last line; beyond it the two no longer match.
    while (index_ < i) {
      const size_t nl = text_.find('\n', offset_);
      offset_ = nl == std::string_view::npos ? text_.size() : nl + 1;
      ++index_;
    }
    while (index_ > i) {
      // offset_ - 1 is the newline that ends the previous line, so the search for that line's
      // start begins one byte before it.
      const size_t nl = offset_ >= 2 ? text_.rfind('\n', offset_ - 2) : std::string_view::npos;
      offset_ = nl == std::string_view::npos ? 0 : nl + 1;
      --index_;
    }
  }

  std::string_view text_;
  int64_t index_ = 0;  // the line that begins at offset_
  size_t offset_ = 0;
};

void AppendRange(std::string& out, char sign, int64_t start, int64_t count) {
  out.push_back(' ');
  out.push_back(sign);
  if (count > 1) {
    out += std::to_string(start) + "," + std::to_string(count);
  } else if (count == 0) {
    // An empty range names the line before it, as GNU diff does ("-0,0" at the top).
    out += std::to_string(start - 1) + ",0";
  } else {
    out += std::to_string(start);
  }
}

}  // namespace

Result<std::string> ToUnified(std::string_view old_label, std::string_view new_label,
                              std::string_view old_text, const std::vector<Edit>& edits, int context_lines) {
  if (edits.empty()) return std::string();
  if (context_lines < 0) context_lines = 0;
  LineCursor lines(old_text);
  auto line_at = [&](size_t offset) { return lines.IndexAt(offset); };

  const int64_t ctx = context_lines;
  const int64_t gap = 2 * ctx;
  std::vector<Hunk> hunks;
  Hunk* h = nullptr;
  int64_t last = 0;     // old line index after the previous edit
  int64_t to_line = 0;  // the new text's line index that matches old line `last`
  auto add_equal = [&](Hunk& hunk, int64_t from, int64_t to) -> int64_t {
    from = std::max<int64_t>(from, 0);
    int64_t n = 0;
    for (int64_t i = from; i < to && lines.Has(i); ++i, ++n) hunk.lines.push_back({' ', lines.Line(i)});
    return n;
  };
  for (const Edit& e : edits) {
    int64_t start = line_at(e.start);
    int64_t end = line_at(e.end);
    // An edit may start exactly where the previous one ended, but not before it.
    if (start < 0 || end < 0 || start < last || end < start) {
      return Fail(Errorf("diff: invalid edit [%d, %d)", e.start, e.end));
    }
    // Up to 2 * ctx equal lines fit between two edits of one hunk. With 3 lines of context and
    // last at 10, a start of 16 merges and 17 opens a new hunk, so the contexts never overlap.
    if (h != nullptr && start <= last + gap) {
      add_equal(*h, last, start);
      to_line += start - last;
    } else {
      if (h != nullptr) add_equal(*h, last, last + ctx);
      to_line += start - last;
      hunks.push_back(Hunk{start + 1, to_line + 1, {}});
      // push_back may move the hunks, so the pointer is taken anew each time.
      h = &hunks.back();
      // Fewer lines may precede the edit than asked for, so the start moves back by the number
      // added: start 5 with 3 context lines gives from_line 6 - 3 = 3.
      int64_t delta = add_equal(*h, start - ctx, start);
      h->from_line -= delta;
      h->to_line -= delta;
    }
    last = start;
    for (int64_t i = start; i < end; ++i) {
      h->lines.push_back({'-', lines.Line(i)});
      ++last;
    }
    std::string_view rep = e.replacement;
    while (!rep.empty()) {
      size_t nl = rep.find('\n');
      size_t len = nl == std::string_view::npos ? rep.size() : nl + 1;
      h->lines.push_back({'+', rep.substr(0, len)});
      ++to_line;
      rep.remove_prefix(len);
    }
  }
  if (h != nullptr) add_equal(*h, last, last + ctx);

  std::string out;
  out += "--- ";
  out += old_label;
  out += "\n+++ ";
  out += new_label;
  out += "\n";
  for (const Hunk& hunk : hunks) {
    int64_t from_count = 0, to_count = 0;
    for (const Line& l : hunk.lines) {
      if (l.kind != '+') ++from_count;
      if (l.kind != '-') ++to_count;
    }
    out += "@@";
    AppendRange(out, '-', hunk.from_line, from_count);
    AppendRange(out, '+', hunk.to_line, to_count);
    out += " @@\n";
    for (const Line& l : hunk.lines) {
      out.push_back(l.kind);
      out += l.content;
      // The newline is added for the output's sake, and the marker line says the text has none
      // there.
      if (!l.content.ends_with('\n')) out += "\n\\ No newline at end of file\n";
    }
  }
  return out;
}

}  // namespace kestrune::diff
