#include "history/term_prefilter.h"

#include <algorithm>

namespace kestrune::history::detail {
namespace {

bool asciiTerm(const std::string& term) {
  return std::all_of(term.begin(), term.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Flags the span that holds the byte at offset, if any.
void flagAt(size_t offset, std::string_view data, std::span<const std::string_view> spans,
            std::vector<bool>& flags) {
  auto after = std::upper_bound(spans.begin(), spans.end(), offset, [&](size_t o, std::string_view span) {
    return o < static_cast<size_t>(span.data() - data.data());
  });
  if (after == spans.begin()) return;
  auto span = std::prev(after);
  auto start = static_cast<size_t>(span->data() - data.data());
  if (offset < start + span->size()) flags[static_cast<size_t>(span - spans.begin())] = true;
}

// Flags the spans holding an occurrence of needle.
void flagEach(std::string_view data, std::string_view needle, std::span<const std::string_view> spans,
              std::vector<bool>& flags) {
  for (size_t at = data.find(needle); at != std::string_view::npos; at = data.find(needle, at + 1)) {
    flagAt(at, data, spans, flags);
  }
}

unsigned char lowerASCII(unsigned char c) {
  return static_cast<unsigned char>(c - 'A') < 26 ? static_cast<unsigned char>(c | 0x20) : c;
}

// What a byte is ORed with before it is compared with a term's byte b: letters match
// in either case, digits and "_" only as they are.
unsigned char foldMask(unsigned char b) {
  return static_cast<unsigned char>(b - 'a') < 26 ? 0x20 : 0;
}

bool equalFoldedAt(const unsigned char* h, std::string_view term) {
  for (size_t k = 0; k < term.size(); ++k) {
    if (lowerASCII(h[k]) != static_cast<unsigned char>(term[k])) return false;
  }
  return true;
}

// Flags the spans holding term (lower-case ASCII, not empty) in any ASCII
// case, in blocks: a block is looked into only when some position holds the term's
// first and last byte, a test without branches that runs over the whole file at the
// speed of its bytes.
void flagTermInBlocks(std::string_view data, std::string_view term, std::span<const std::string_view> spans,
                      std::vector<bool>& flags) {
  constexpr size_t kBlock = 64;
  if (data.size() < term.size()) return;
  const size_t last = term.size() - 1;
  const size_t positions = data.size() - last;
  const auto* h = reinterpret_cast<const unsigned char*>(data.data());
  const auto first = static_cast<unsigned char>(term.front()),
             final = static_cast<unsigned char>(term.back());
  const unsigned char first_mask = foldMask(first), final_mask = foldMask(final);
  auto candidate = [&](size_t i) {
    return static_cast<unsigned char>(((h[i] | first_mask) == first) & ((h[i + last] | final_mask) == final));
  };
  for (size_t block = 0; block < positions; block += kBlock) {
    size_t end = std::min(positions, block + kBlock);
    unsigned char any = 0;
    for (size_t i = block; i < end; ++i) any |= candidate(i);
    if (any == 0) continue;
    for (size_t i = block; i < end; ++i) {
      if (candidate(i) && equalFoldedAt(h + i, term)) flagAt(i, data, spans, flags);
    }
  }
}

}  // namespace

std::vector<bool> spansThatMayMatch(std::string_view data, std::span<const std::string_view> spans,
                                    std::span<const std::string> terms) {
  if (!std::all_of(terms.begin(), terms.end(), asciiTerm)) return std::vector<bool>(spans.size(), true);
  std::vector<bool> flags(spans.size(), false);
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  // Blocks are looked into only when one of their bytes is beyond ASCII.
  constexpr size_t kBlock = 64;
  for (size_t block = 0; block < n; block += kBlock) {
    size_t end = std::min(n, block + kBlock);
    unsigned char any = 0;
    for (size_t i = block; i < end; ++i) any |= in[i];
    if (any < 0x80) continue;
    for (size_t i = block; i < end; ++i) {
      if (in[i] >= 0x80) flagAt(i, data, spans, flags);
    }
  }
  flagEach(data, "\\u", spans, flags);
  for (const std::string& term : terms) {
    if (!term.empty()) flagTermInBlocks(data, term, spans, flags);
  }
  return flags;
}

}  // namespace kestrune::history::detail
