/*
 * Cuts a text down to a window of characters around the first place that matches the query.
 * MakeSnippet collapses whitespace, finds a byte offset in a lower-cased copy and hands it to
 * snippetAround, which cuts from the text in its original case. Lengths are counted in characters,
 * while offsets are in bytes.
 */
#include "retrieval/snippet.h"

#include <algorithm>

#include "base/strings.h"
#include "retrieval/tokens.h"

namespace kestrune::retrieval {
namespace {

// Byte offset of the first useful match in the lower-cased text, else 0.
int64_t anchorOf(std::string_view lower, std::string_view raw_query, std::span<const std::string> terms) {
  std::string query = strings::ToLower(strings::TrimSpace(raw_query));
  if (!query.empty()) {
    // The whole query wins over single terms, which are tried in the order given, not by their
    // position in the text.
    ptrdiff_t at = strings::Index(lower, query);
    if (at >= 0) return at;
  }
  for (const std::string& term : terms) {
    strings::DecodedRune first = strings::DecodeRune(term);
    // A lone Latin letter matches nearly everywhere and would place the window
    // arbitrarily.
    if (first.size == term.size() && !strings::IsCJKScript(first.rune)) continue;
    ptrdiff_t at = strings::Index(lower, term);
    if (at >= 0) return at;
  }
  return 0;
}

}  // namespace

std::string CompactWhitespace(std::string_view text) {
  return strings::Join(strings::Fields(text), " ");
}

std::string MakeSnippet(std::string_view text, std::string_view raw_query, std::span<const std::string> terms,
                        int64_t max_chars) {
  std::string compact = CompactWhitespace(text);
  // A limit of 0 or less means no limit.
  if (max_chars <= 0 || static_cast<int64_t>(strings::RuneCount(compact)) <= max_chars) return compact;
  std::string lower = strings::ToLower(compact);
  return detail::snippetAround(compact, anchorOf(lower, raw_query, terms), max_chars);
}

namespace detail {

std::string snippetAround(std::string_view text, int64_t offset, int64_t max_chars) {
  int64_t size = static_cast<int64_t>(text.size());
  // The offset was measured in the lower-cased copy, whose byte length can differ, so it is
  // brought into range and then moved back off any UTF-8 continuation byte.
  offset = std::clamp<int64_t>(offset, 0, size);
  while (offset > 0 && offset < size && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) --offset;
  int64_t before = static_cast<int64_t>(strings::RuneCount(text.substr(0, offset)));
  int64_t total = before + static_cast<int64_t>(strings::RuneCount(text.substr(offset)));
  // Centres the window, then shifts it at the edges. With 100 characters and a limit of 10, a
  // match at 50 gives 45 to 55, at 2 gives 0 to 10, and at 98 gives 93 to 103, moved back to 90 to
  // 100.
  int64_t start = std::max<int64_t>(before - max_chars / 2, 0);
  int64_t end = start + max_chars;
  if (end > total) {
    end = total;
    start = std::max<int64_t>(total - max_chars, 0);
  }
  // Walk to the byte positions of the start and end characters.
  size_t pos = 0, start_byte = 0, end_byte = text.size();
  // When the window reaches the end of the text, index never meets end inside the loop and
  // end_byte keeps its initial value, the text's size.
  for (int64_t index = 0; pos < text.size(); ++index) {
    if (index == start) start_byte = pos;
    if (index == end) {
      end_byte = pos;
      break;
    }
    pos += strings::DecodeRune(text, pos).size;
  }
  std::string out;
  // The dots mark a cut side and come on top of max_chars, so the result can be up to six
  // characters longer.
  if (start > 0) out += "...";
  if (start_byte < end_byte) out.append(text.substr(start_byte, end_byte - start_byte));
  if (end < total) out += "...";
  return out;
}

}  // namespace detail
}  // namespace kestrune::retrieval
