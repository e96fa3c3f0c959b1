/*
 * Finds cluster boundaries with utf8proc's break rules and builds the cutting functions on one
 * iterator. The two functions with a cluster limit collect limit + 1 clusters, which is enough to
 * tell that a text is too long without walking the rest of it.
 */
#include "textutil/graphemes.h"

#include <utf8proc.h>

#include "base/strings.h"

namespace kestrune::textutil {
namespace {

// Walks the clusters of a text; an invalid byte is a cluster of its own.
class ClusterIter {
 public:
  // Keeps only a view, so the text must outlive the iterator.
  explicit ClusterIter(std::string_view text) : text_(text) {}
  // The byte length of the next cluster, 0 at the end.
  size_t Next() {
    if (pos_ >= text_.size()) return 0;
    size_t start = pos_;
    strings::DecodedRune first = strings::DecodeRune(text_, pos_);
    pos_ += first.size;
    if (first.rune == strings::kRuneError && first.size == 1) {
      state_ = 0;
      return pos_ - start;
    }
    utf8proc_int32_t prev = static_cast<utf8proc_int32_t>(first.rune);
    while (pos_ < text_.size()) {
      strings::DecodedRune r = strings::DecodeRune(text_, pos_);
      // An invalid byte ends the cluster but is not consumed; the next call returns it alone.
      if (r.rune == strings::kRuneError && r.size == 1) break;
      auto cp = static_cast<utf8proc_int32_t>(r.rune);
      // The state carries what a single pair cannot tell, such as whether a flag's first half is
      // already taken.
      if (utf8proc_grapheme_break_stateful(prev, cp, &state_)) break;
      prev = cp;
      pos_ += r.size;
    }
    // The next call starts a new cluster, so nothing from this one may carry over.
    state_ = 0;
    return pos_ - start;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  utf8proc_int32_t state_ = 0;
};

}  // namespace

namespace detail {

// The returned views point into text and are valid only as long as it is.
std::vector<std::string_view> collectGraphemes(std::string_view text, int count) {
  std::vector<std::string_view> out;
  if (count <= 0) return out;
  ClusterIter it(text);
  size_t pos = 0;
  while (static_cast<int>(out.size()) < count) {
    size_t n = it.Next();
    if (n == 0) break;
    out.push_back(text.substr(pos, n));
    pos += n;
  }
  return out;
}

int countGraphemes(std::string_view text) {
  ClusterIter it(text);
  int n = 0;
  while (it.Next() != 0) ++n;
  return n;
}

}  // namespace detail

std::string FitGraphemeBytes(std::string_view text, int budget) {
  if (budget <= 0) return "";
  ClusterIter it(text);
  size_t total = 0;
  bool first = true;
  for (;;) {
    size_t n = it.Next();
    if (n == 0) break;
    // The first cluster is exempt: a 4-byte emoji with a budget of 1 is returned whole.
    if (!first && total + n > static_cast<size_t>(budget)) break;
    total += n;
    first = false;
    if (total >= static_cast<size_t>(budget)) break;
  }
  return std::string(text.substr(0, total));
}

std::string ClipGraphemes(std::string_view text, int limit, std::string_view suffix) {
  if (limit <= 0) limit = 1;
  std::vector<std::string_view> head = detail::collectGraphemes(text, limit + 1);
  if (static_cast<int>(head.size()) <= limit) return std::string(text);
  const int keep = limit - detail::countGraphemes(suffix);
  // With "..." a limit of 4 keeps one cluster, but a limit of 3 keeps none, so the first cluster
  // is returned without the suffix.
  if (keep <= 0) return std::string(head[0]);
  std::string out;
  for (int i = 0; i < keep; ++i) out += head[static_cast<size_t>(i)];
  out += suffix;
  return out;
}

std::string TruncateGraphemes(std::string_view text, int limit, std::string_view suffix) {
  if (limit < 0) limit = 0;
  std::vector<std::string_view> head = detail::collectGraphemes(text, limit + 1);
  if (static_cast<int>(head.size()) <= limit) return std::string(text);
  std::string out;
  // The suffix comes on top of limit here, unlike in ClipGraphemes.
  for (int i = 0; i < limit; ++i) out += head[static_cast<size_t>(i)];
  out += suffix;
  return out;
}

}  // namespace kestrune::textutil
