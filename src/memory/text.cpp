/*
 * Builds slugs, one-line texts and index labels; slug walks the name rune by rune, so letters of
 * any script stay whole.
 */
#include "memory/text.h"

#include <utf8proc.h>

#include "base/strings.h"
#include "retrieval/snippet.h"

namespace kestrune::memory::detail {
namespace {

bool isLetterOrNumber(char32_t r) {
  if (r < strings::kRuneSelf) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  // Bytes that are not valid UTF-8 decode to this rune and so act as separators.
  if (r == strings::kRuneError) return false;
  utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // Relies on utf8proc numbering the letter categories, and the number categories, consecutively.
  return (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
         (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO);
}

}  // namespace

std::string slug(std::string_view name) {
  std::string lower = strings::ToLower(strings::TrimSpace(name));
  std::string out;
  bool pending_dash = false;
  for (size_t i = 0; i < lower.size();) {
    strings::DecodedRune d = strings::DecodeRune(lower, i);
    if (isLetterOrNumber(d.rune)) {
      // The dash waits for the next letter or number, so none ends up at either end: "--a__b--"
      // gives "a-b".
      if (pending_dash && !out.empty()) out += '-';
      pending_dash = false;
      out.append(lower, i, d.size);
    } else {
      pending_dash = true;
    }
    i += d.size;
  }
  return out;
}

std::string oneLine(std::string_view text) {
  return retrieval::CompactWhitespace(text);
}

std::string displayTitle(std::string_view title, std::string_view name) {
  std::string line = oneLine(title);
  if (!line.empty()) return line;
  return strings::ReplaceAll(name, "-", " ");
}

}  // namespace kestrune::memory::detail
