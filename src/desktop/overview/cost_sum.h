// An exact sum of non-negative doubles: a fixed-point integer in units of 2^-1074,
// the spacing of the smallest subnormal, so every finite double is a whole number of
// units and adding them loses nothing. Converted to the nearest double (ties to
// even) only when asked, so the order of the terms never changes the result.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kestrune::desktop::overview {

class SettingsOverviewExactSum {
 public:
  // Adds a finite, non-negative value; false (the sum unchanged) for any other, and
  // once the sum is far beyond the largest double (its limbs are nearly used up).
  bool Add(double v);
  // The nearest double, ties to even; infinity once the sum is beyond the largest.
  double ToDouble() const;
  // Whether ToDouble is finite, without rounding while the sum is far below the limit.
  bool Finite() const;
  bool Empty() const { return used_ == 0; }

 private:
  // The largest double is below 2^2098 units; the spare limbs hold the carries of
  // more terms than any scan can give, so a fixed array never has to grow.
  static constexpr size_t kLimbs = 40;
  std::array<uint64_t, kLimbs> limbs_{};  // little-endian
  size_t used_ = 0;                       // limbs up to the highest non-zero one
};

// Inline: a period adds one term per run, millions of them in a scan.
inline bool SettingsOverviewExactSum::Add(double v) {
  if (!std::isfinite(v) || v < 0) return false;
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  const uint64_t exponent = (bits >> 52) & 0x7FF;
  uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  if (mantissa == 0 && exponent == 0) return true;  // 0 and -0
  unsigned shift = 0;
  if (exponent != 0) {
    mantissa |= uint64_t{1} << 52;
    shift = static_cast<unsigned>(exponent - 1);
  }
  if (used_ > kLimbs - 2) return false;  // a sum of about 2^1358: no scan gets there
  // mantissa << shift, spread over two limbs from limb shift / 64 (at most 32).
  const size_t at = shift / 64;
  const unsigned offset = shift % 64;
  const uint64_t low = mantissa << offset;
  const uint64_t high = offset == 0 ? 0 : mantissa >> (64 - offset);
  uint64_t sum = limbs_[at] + low;
  uint64_t carry = sum < low ? 1 : 0;
  limbs_[at] = sum;
  size_t i = at + 1;
  sum = limbs_[i] + high;
  uint64_t next = sum < high ? 1 : 0;
  sum += carry;
  next += sum < carry ? 1 : 0;
  limbs_[i] = sum;
  for (carry = next; carry != 0;) {  // the used limbs leave room for this ripple
    ++i;
    limbs_[i] += 1;
    carry = limbs_[i] == 0 ? 1 : 0;
  }
  if (used_ < i + 1) used_ = i + 1;
  while (used_ > 0 && limbs_[used_ - 1] == 0) --used_;
  return true;
}

}  // namespace kestrune::desktop::overview
