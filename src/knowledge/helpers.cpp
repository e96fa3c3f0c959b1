/*
 * Brings text into trimmed forms for comparing and storing, and builds lists without repeats from
 * it. Blank means empty after trimming, and blank input gives an empty result or the caller's
 * fallback, not an error. Set equality rests on the unique-list builder and so ignores white space
 * and repeats, while the subset test compares the entries as they stand.
 */
#include "knowledge/helpers.h"

#include <algorithm>

#include "base/strings.h"

namespace kestrune::knowledge {

// The longest title in characters, before the ellipsis.
constexpr size_t kTitleRunes = 56;

std::string normalizeText(std::string_view text) {
  return strings::Join(strings::Fields(strings::ToLower(strings::TrimSpace(text))), " ");
}

std::string titleFromText(std::string_view text, std::string_view fallback) {
  const std::string_view trimmed = strings::TrimSpace(text);
  if (trimmed.empty()) return std::string(fallback);
  const std::string_view line = strings::Cut(trimmed, "\n").before;
  // Counts characters, not bytes, so a line of 56 two-byte letters passes uncut.
  if (strings::RuneCount(line) <= kTitleRunes) return std::string(line);
  std::string title;
  size_t i = 0;
  // The line holds more than 56 characters here, so each decode has input left; stepping by the
  // decoded size keeps the cut between characters.
  for (size_t n = 0; n < kTitleRunes; ++n) {
    const strings::DecodedRune r = strings::DecodeRune(line, i);
    strings::AppendRune(title, r.rune);
    i += r.size;
  }
  return title + "\u2026";
}

namespace detail {

void UniqueStringsBuilder::Add(std::span<const std::string> list) {
  for (const std::string& entry : list) {
    const std::string_view trimmed = strings::TrimSpace(entry);
    // The emplace both tests and records the text in one step. Since seen_ lasts as long as the
    // builder, a repeat in a later list is dropped too.
    if (trimmed.empty() || !seen_.emplace(trimmed).second) continue;
    kept_.emplace_back(trimmed);
  }
}

}  // namespace detail

Time utcNow(const Clock& clock) {
  return clock.Now().UTC();
}

std::string coalesce(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = strings::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

std::vector<std::string> compactString(std::string_view text) {
  std::string_view trimmed = strings::TrimSpace(text);
  if (trimmed.empty()) return {};
  return {std::string(trimmed)};
}

std::string firstString(std::span<const std::string> list) {
  for (const std::string& t : list) {
    std::string_view trimmed = strings::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

bool stringsEqualSet(std::span<const std::string> a, std::span<const std::string> b) {
  std::vector<std::string> x = uniqueStrings(a);
  std::vector<std::string> y = uniqueStrings(b);
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

bool isStringSubset(std::span<const std::string> subset, std::span<const std::string> set) {
  // The views point into the strings of set, which outlive this local table, so no text is copied.
  const std::unordered_set<std::string_view> members(set.begin(), set.end());
  return std::ranges::all_of(subset, [&](const std::string& entry) { return members.contains(entry); });
}

}  // namespace kestrune::knowledge
