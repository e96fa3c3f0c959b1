#include "desktop/overview/cost_sum.h"

#include <bit>
#include <cmath>

namespace kestrune::desktop::overview {

bool SettingsOverviewExactSum::Add(double v) {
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
  // mantissa << shift, spread over two limbs from limb shift / 64.
  const size_t at = shift / 64;
  const unsigned offset = shift % 64;
  const uint64_t low = mantissa << offset;
  const uint64_t high = offset == 0 ? 0 : mantissa >> (64 - offset);
  if (limbs_.size() < at + 3) limbs_.resize(at + 3, 0);
  uint64_t carry = 0;
  for (size_t i = at; i < limbs_.size() && (i < at + 2 || carry != 0); ++i) {
    const uint64_t add = i == at ? low : (i == at + 1 ? high : 0);
    const uint64_t s1 = limbs_[i] + add;
    const uint64_t c1 = s1 < add ? 1 : 0;
    const uint64_t s2 = s1 + carry;
    const uint64_t c2 = s2 < carry ? 1 : 0;
    limbs_[i] = s2;
    carry = c1 + c2;
    if (i + 1 == limbs_.size() && carry != 0) limbs_.push_back(0);
  }
  while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  return true;
}

bool SettingsOverviewExactSum::Finite() const {
  // Below 2^2097 units (2^1023) every sum rounds to a finite double.
  constexpr size_t kSafeLimbs = 2097 / 64;
  if (limbs_.size() <= kSafeLimbs) return true;
  return std::isfinite(ToDouble());
}

double SettingsOverviewExactSum::ToDouble() const {
  if (limbs_.empty()) return 0;
  const size_t top = limbs_.size() - 1;
  const int64_t high_bit = static_cast<int64_t>(top * 64) + 63 - std::countl_zero(limbs_[top]);
  const auto bit = [this](int64_t i) -> uint64_t {
    if (i < 0) return 0;
    return (limbs_[static_cast<size_t>(i / 64)] >> (i % 64)) & 1;
  };
  if (high_bit < 53) return std::ldexp(static_cast<double>(limbs_[0]), -1074);  // exact
  const int64_t shift = high_bit - 52;
  uint64_t mantissa = 0;
  for (int64_t i = high_bit; i >= shift; --i) mantissa = (mantissa << 1) | bit(i);
  const bool round = bit(shift - 1) != 0;
  bool sticky = false;
  for (int64_t i = shift - 2; i >= 0 && !sticky; --i) {
    if (i % 64 == 63 && limbs_[static_cast<size_t>(i / 64)] == 0) {
      i -= 63;  // a whole zero limb
      continue;
    }
    sticky = bit(i) != 0;
  }
  int64_t exp = shift;
  if (round && (sticky || (mantissa & 1) != 0)) {
    ++mantissa;
    if (mantissa == (uint64_t{1} << 53)) {
      mantissa >>= 1;
      ++exp;
    }
  }
  if (exp - 1074 > 1024) return HUGE_VAL;
  return std::ldexp(static_cast<double>(mantissa), static_cast<int>(exp - 1074));
}

}  // namespace kestrune::desktop::overview
