#include "history/term_prefilter.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrune::history::detail {
namespace {

bool asciiTerm(const std::string& term) {
  return std::all_of(term.begin(), term.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

unsigned char lowerByte(unsigned char c) {
  return static_cast<unsigned char>(c - 'A') < 26 ? static_cast<unsigned char>(c | 0x20) : c;
}

bool wordByte(unsigned char c) {
  return static_cast<unsigned char>((c | 0x20) - 'a') < 26 || static_cast<unsigned char>(c - '0') < 10 ||
         c == '_';
}

// What a byte is ORed with before it is compared with a term's byte b: letters match
// in either case, digits and "_" only as they are.
unsigned char foldMask(unsigned char b) {
  return static_cast<unsigned char>(b - 'a') < 26 ? 0x20 : 0;
}

// The set bits of v, without the library call a plain x86-64 build makes of
// std::popcount.
int64_t bitCount(uint64_t v) {
  v -= (v >> 1) & 0x5555555555555555ull;
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int64_t>((v * 0x0101010101010101ull) >> 56);
}

// Whether term (lower-case ASCII) stands as a whole token at pos, where a token starts.
bool tokenAt(std::string_view text, size_t pos, std::string_view term) {
  if (pos + term.size() > text.size()) return false;
  for (size_t k = 0; k < term.size(); ++k) {
    if (lowerByte(static_cast<unsigned char>(text[pos + k])) != static_cast<unsigned char>(term[k])) {
      return false;
    }
  }
  size_t end = pos + term.size();
  return end == text.size() || !wordByte(static_cast<unsigned char>(text[end]));
}

}  // namespace

// A term (lower-case ASCII, not empty) with what the quick test compares: its first
// two bytes, each with its fold mask. For a term of one byte the second test passes
// any byte.
struct TermPrefilter::Probe {
  std::string term;
#if defined(__SSE2__)
  __m128i first, first_fold, second, second_fold;
#else
  unsigned char first, first_fold, second, second_fold;
#endif
};

// Sixty-four bytes of a text, zeros past its end (zero is no word byte and no byte
// of a term), with one bit a byte: word bytes, bytes beyond ASCII.
struct TermPrefilter::Block {
#if defined(__SSE2__)
  __m128i v[4];

  explicit Block(const unsigned char* in) {
    for (int k = 0; k < 4; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k));
  }

  template <class Lane>
  static uint64_t mask(const __m128i (&v)[4], Lane&& lane) {
    uint64_t out = 0;
    for (int k = 0; k < 4; ++k) {
      out |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(lane(v[k])))) << (16 * k);
    }
    return out;
  }

  uint64_t words() const {
    return mask(v, [](__m128i x) {
      // Unsigned "y < k" as min(y, k - 1) == y.
      const __m128i letter = _mm_sub_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
      const __m128i digit = _mm_sub_epi8(x, _mm_set1_epi8('0'));
      return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(25)), letter),
                                       _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit)),
                          _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
    });
  }

  // The top bit of each byte is all a byte mask looks at.
  uint64_t beyondASCII() const {
    return mask(v, [](__m128i x) { return x; });
  }

  uint64_t equal(__m128i byte, __m128i fold) const {
    return mask(v, [&](__m128i x) { return _mm_cmpeq_epi8(_mm_or_si128(x, fold), byte); });
  }
#else
  unsigned char v[64];

  explicit Block(const unsigned char* in) {
    std::memcpy(v, in, 64);
  }

  template <class Pred>
  uint64_t mask(Pred&& pred) const {
    uint64_t out = 0;
    for (unsigned k = 0; k < 64; ++k) out |= static_cast<uint64_t>(pred(v[k])) << k;
    return out;
  }
  uint64_t words() const {
    return mask(wordByte);
  }
  uint64_t beyondASCII() const {
    return mask([](unsigned char c) { return c >= 0x80; });
  }
  uint64_t equal(unsigned char byte, unsigned char fold) const {
    return mask([&](unsigned char c) { return (c | fold) == byte; });
  }
#endif
};

TermPrefilter::TermPrefilter(std::span<const std::string> terms)
    : ascii_(std::all_of(terms.begin(), terms.end(), asciiTerm)) {
  for (const std::string& term : terms) {
    if (term.empty()) continue;
    Probe& p = probes_.emplace_back();
    p.term = term;
    const auto first = static_cast<unsigned char>(term[0]);
    const unsigned char first_fold = foldMask(first);
    // Any byte ORed with 0xFF is 0xFF.
    const unsigned char second = term.size() > 1 ? static_cast<unsigned char>(term[1]) : 0xFF;
    const unsigned char second_fold = term.size() > 1 ? foldMask(second) : 0xFF;
#if defined(__SSE2__)
    auto lanes = [](unsigned char b) { return _mm_set1_epi8(static_cast<char>(b)); };
    p.first = lanes(first);
    p.first_fold = lanes(first_fold);
    p.second = lanes(second);
    p.second_fold = lanes(second_fold);
#else
    p.first = first;
    p.first_fold = first_fold;
    p.second = second;
    p.second_fold = second_fold;
#endif
  }
}

TermPrefilter::~TermPrefilter() = default;

// The token starts of the block whose first two bytes are a term's, found without a
// branch on the bytes; a term's second byte after the block's last one is not tested.
uint64_t TermPrefilter::candidates(const Block& block, uint64_t starts) const {
  uint64_t out = 0;
  for (const Probe& p : probes_) {
    out |=
        block.equal(p.first, p.first_fold) & (block.equal(p.second, p.second_fold) >> 1 | uint64_t{1} << 63);
  }
  return out & starts;
}

// Whether a term stands as a token at one of the candidates of the block that
// begins at text[base].
bool TermPrefilter::holdsTermAt(uint64_t candidates, std::string_view text, size_t base) const {
  for (; candidates != 0; candidates &= candidates - 1) {
    size_t pos = base + static_cast<size_t>(std::countr_zero(candidates));
    for (const Probe& p : probes_) {
      if (tokenAt(text, pos, p.term)) return true;
    }
  }
  return false;
}

std::optional<int64_t> TermPrefilter::TokensWithoutTerms(std::string_view text) const {
  if (!ascii_) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // The tokens are the word bytes that follow no word byte; they are found and
  // counted 64 at a time from bit masks, in the same pass that looks for the terms.
  int64_t count = 0;
  uint64_t previous = 0;  // whether the byte before the block is a word byte
  auto scan = [&](const unsigned char* at, size_t base) {
    Block block(at);
    if (block.beyondASCII() != 0) return false;
    uint64_t words = block.words();
    uint64_t starts = words & ~(words << 1 | previous);
    previous = words >> 63;
    if (uint64_t c = candidates(block, starts); c != 0 && holdsTermAt(c, text, base)) return false;
    count += bitCount(starts);
    return true;
  };
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    if (!scan(in + i, i)) return std::nullopt;
  }
  if (i < n) {
    unsigned char tail[64] = {};
    std::memcpy(tail, in + i, n - i);
    if (!scan(tail, i)) return std::nullopt;
  }
  return count;
}

}  // namespace kestrune::history::detail
