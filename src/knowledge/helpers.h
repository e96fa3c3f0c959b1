// Small pure helpers that the whole knowledge base shares: the comparison form of
// text, titles made from text, de-duplicated lists and the clock every stored time
// comes from.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/timeutil.h"

namespace kestrune::knowledge {

// The comparison form of titles, terms and claims: lower-cased, with runs of Unicode
// white space turned into single spaces and none at either end.
std::string normalizeText(std::string_view text);

// A short title for text: its trimmed first line, cut to 56 characters with "…"
// appended when longer; fallback when the text is blank.
std::string titleFromText(std::string_view text, std::string_view fallback);

namespace detail {
class UniqueStringsBuilder {
 public:
  void Add(std::span<const std::string> list);
  std::vector<std::string> Take() { return std::move(kept_); }

 private:
  std::vector<std::string> kept_;
  std::unordered_set<std::string> seen_;
};
}  // namespace detail

// The trimmed, non-blank entries of the lists, each once, in first-seen order; an
// empty list (never an absent one) when nothing remains.
template <class... Lists>
std::vector<std::string> uniqueStrings(const Lists&... lists) {
  detail::UniqueStringsBuilder builder;
  (builder.Add(std::span<const std::string>(lists)), ...);
  return builder.Take();
}

// The first of texts that is not blank, trimmed; empty when all are blank.
std::string coalesce(std::initializer_list<std::string_view> texts);
// The trimmed text as a one-entry list, or an empty list when it is blank: where an
// optional identifier meets a list of identifiers.
std::vector<std::string> compactString(std::string_view text);
// The first entry of list that is not blank, trimmed; empty when there is none.
std::string firstString(std::span<const std::string> list);
// Whether the two lists hold the same set of trimmed, non-blank texts (order,
// surrounding white space and repeats ignored).
bool stringsEqualSet(std::span<const std::string> a, std::span<const std::string> b);

// Whether every entry of subset occurs exactly (no trimming, no case folding) in
// set; an empty subset is a subset of anything.
bool isStringSubset(std::span<const std::string> subset, std::span<const std::string> set);

// The current time as stored times record it: clock's time in UTC. The service
// hands in its own clock, so tests can fix every timestamp.
Time utcNow(const Clock& clock = SystemClock());

}  // namespace kestrune::knowledge
