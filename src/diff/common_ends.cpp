#include "diff/common_ends.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kestrune::diff::detail {
namespace {

constexpr size_t kBlock = 4096;

}  // namespace

size_t commonPrefix(std::string_view a, std::string_view b) {
  const size_t limit = std::min(a.size(), b.size());
  size_t n = 0;
  while (n + kBlock <= limit && std::memcmp(a.data() + n, b.data() + n, kBlock) == 0) n += kBlock;
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

size_t commonSuffix(std::string_view a, std::string_view b, size_t limit) {
  limit = std::min({limit, a.size(), b.size()});
  const char* a_end = a.data() + a.size();
  const char* b_end = b.data() + b.size();
  size_t n = 0;
  while (n + kBlock <= limit && std::memcmp(a_end - n - kBlock, b_end - n - kBlock, kBlock) == 0) n += kBlock;
  while (n < limit &&
         a_end[-1 - static_cast<std::ptrdiff_t>(n)] == b_end[-1 - static_cast<std::ptrdiff_t>(n)])
    ++n;
  return n;
}

size_t countNewlines(std::string_view text) {
  // Eight bytes at a time: a byte of x is zero exactly where the text has a newline,
  // and the arithmetic sets the top bit of every byte that is not zero. The flags
  // are summed per byte lane, at most 255 words before the lanes are added up; the
  // lanes are added in pairs first, since their total (up to 2040) overflows a byte.
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FFu;
  constexpr uint64_t kOnes16 = 0x0001000100010001u;
  size_t n = 0, i = 0;
  while (i + 8 <= text.size()) {
    uint64_t lanes = 0;
    for (int k = 0; k < 255 && i + 8 <= text.size(); ++k, i += 8) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      const uint64_t x = word ^ (kOnes * '\n');
      lanes += (~(((x & kLow7) + kLow7) | x) >> 7) & kOnes;
    }
    const uint64_t pairs = (lanes & kEvenBytes) + ((lanes >> 8) & kEvenBytes);
    n += static_cast<size_t>((pairs * kOnes16) >> 48);
  }
  for (; i < text.size(); ++i) n += text[i] == '\n' ? 1 : 0;
  return n;
}

}  // namespace kestrune::diff::detail
