/*
 * Normalizes, cuts and classifies short texts without keeping any state. Lengths are counted in
 * Unicode code points rather than bytes, so a cut falls between code points and Chinese text is
 * measured like English. Summaries first collapse white space, then count, then cut.
 */
#include "memorycompiler/text.h"

#include <utf8proc.h>


#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"

namespace kestrune::memorycompiler::detail {
namespace {

// Combining marks, letter numbers and the underscore fall outside these categories and so split
// words: "snake_case" gives "snake" and "case".
bool isLetterOrDigit(char32_t r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// The first n code points of s.
std::string firstRunes(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += strings::DecodeRune(s, pos).size;
  return std::string(s.substr(0, pos));
}

}  // namespace

std::string collapseSpace(std::string_view text) { return strings::Join(strings::Fields(text), " "); }

std::string summarizeText(std::string_view text, int64_t limit) {
  // Must precede the cast to size_t, where a negative limit would become a huge one.
  if (limit <= 0) return "";
  std::string collapsed = collapseSpace(text);
  if (strings::RuneCount(collapsed) <= static_cast<size_t>(limit)) return collapsed;
  // The dots come on top of the limit: at 180, a longer text yields 183 code points.
  return firstRunes(collapsed, static_cast<size_t>(limit)) + "...";
}

std::string summarizeGoal(std::string_view text) { return summarizeText(text, 180); }

std::string traceID(const Time& t) {
  Time::Civil c = t.UTC().Fields();
  std::string stamp = Sprintf("%04d%02d%02dT%02d%02d%02d.%09d", c.year, c.month, c.day, c.hour, c.minute,
                              c.second, c.nanosecond);
  // The shift drops the lowest bit and leaves a value below 2^63.
  return Sprintf("%s-%x", stamp, RandomUint64() >> 1);
}

std::string firstLine(std::string_view text) {
  std::string_view trimmed = strings::TrimSpace(text);
  return std::string(strings::Cut(trimmed, "\n").before);
}

std::optional<std::string> graphRelation(std::string_view causal_relation) {
  if (causal_relation == "influenced" || causal_relation == "supported_outcome") return "supports";
  if (causal_relation == "constrained") return "depends_on";
  if (causal_relation == "weakened_outcome") return "contradicts";
  // Whatever follows the colon is ignored.
  if (strings::HasPrefix(causal_relation, "selected_strategy:")) return "causes";
  return std::nullopt;
}

std::vector<std::string> letterDigitWords(std::string_view text) {
  return strings::FieldsFunc(text, [](char32_t r) { return !isLetterOrDigit(r); });
}

int64_t estimateTokens(std::string_view text) {
  std::string_view trimmed = strings::TrimSpace(text);
  if (trimmed.empty()) return 0;
  // Adding 3 rounds up: 4 code points give 7 / 4 = 1, 5 give 8 / 4 = 2.
  return (static_cast<int64_t>(strings::RuneCount(trimmed)) + 3) / 4;
}

}  // namespace kestrune::memorycompiler::detail
