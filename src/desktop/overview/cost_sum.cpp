/*
 * Rounds the limbs to a double in integer arithmetic, keeping the top 53 bits and rounding once on
 * those below; the finiteness test converts only past 32 limbs.
 */
#include "desktop/overview/cost_sum.h"

#include <bit>
#include <cmath>

namespace kestrune::desktop::overview {

bool SettingsOverviewExactSum::Finite() const {
  // Below 2^2097 units (2^1023) every sum rounds to a finite double.
  constexpr size_t kSafeLimbs = 2097 / 64;
  if (used_ <= kSafeLimbs) return true;
  return std::isfinite(ToDouble());
}

double SettingsOverviewExactSum::ToDouble() const {
  if (used_ == 0) return 0;
  const size_t top = used_ - 1;
  // Needs limb used_ - 1 to be non-zero, or high_bit would be too low.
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
    // With i = 127 and limb 1 zero, i becomes 64 and the loop's own step makes it 63.
    if (i % 64 == 63 && limbs_[static_cast<size_t>(i / 64)] == 0) {
      i -= 63;  // a whole zero limb
      continue;
    }
    sticky = bit(i) != 0;
  }
  int64_t exp = shift;
  // Ties go to the even mantissa: 2^53 + 1 units give 2^53, 2^53 + 3 give 2^53 + 4.
  if (round && (sticky || (mantissa & 1) != 0)) {
    ++mantissa;
    if (mantissa == (uint64_t{1} << 53)) {
      mantissa >>= 1;
      ++exp;
    }
  }
  if (exp - 1074 > 1024) return HUGE_VAL;
  // From an exponent of 972 up, ldexp itself overflows to infinity.
  return std::ldexp(static_cast<double>(mantissa), static_cast<int>(exp - 1074));
}

}  // namespace kestrune::desktop::overview
