#include "desktop/overview/cost_sum.h"

#include <bit>
#include <cmath>

namespace kestrune::desktop::overview {

bool SettingsOverviewExactSum::AddShifted(uint64_t value, unsigned shift) {
  if (used_ > kLimbs - 2) return false;  // a sum of about 2^1358: no scan gets there
  // value << shift, spread over two limbs from limb shift / 64 (at most 32).
  const size_t at = shift / 64;
  const unsigned offset = shift % 64;
  const uint64_t low = value << offset;
  // At offset 0 this would shift by 64, which C++ leaves undefined. With shift 70 the value starts
  // in limb 1 at offset 6, and its top 6 bits land in limb 2.
  const uint64_t high = offset == 0 ? 0 : value >> (64 - offset);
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

bool SettingsOverviewExactSum::Spill(Pending& slot, unsigned unit, uint64_t mantissa) {
  if (slot.sum != 0 && !AddShifted(slot.sum, slot.Unit())) return false;
  slot = Pending{mantissa, uint64_t{unit} << 52};
  return true;
}

bool SettingsOverviewExactSum::MakeRoom(uint64_t room) {
  for (Pending& slot : pending_) {
    if (slot.sum <= room) continue;
    if (!AddShifted(slot.sum, slot.Unit())) return false;
    // Zeroed only once the limbs hold the sum, so a failure at a later slot leaves the total
    // unchanged.
    slot.sum = 0;
  }
  return true;
}

SettingsOverviewExactSum SettingsOverviewExactSum::Settled() const {
  SettingsOverviewExactSum out = *this;
  for (Pending& slot : out.pending_) {
    // The limbs hold far more than a scan adds (see AddShifted), so this never fails.
    if (slot.sum != 0) out.AddShifted(slot.sum, slot.Unit());
    slot = Pending{};
  }
  return out;
}

bool SettingsOverviewExactSum::Empty() const {
  if (used_ != 0) return false;
  for (const Pending& slot : pending_) {
    if (slot.sum != 0) return false;
  }
  return true;
}

bool SettingsOverviewExactSum::Finite() const {
  const SettingsOverviewExactSum settled = Settled();
  // Below 2^2097 units (2^1023) every sum rounds to a finite double.
  constexpr size_t kSafeLimbs = 2097 / 64;
  // 2097 / 64 is 32, and 32 limbs stay below 2^2048 units, so the conversion can be skipped.
  if (settled.used_ <= kSafeLimbs) return true;
  return std::isfinite(settled.ToDouble());
}

double SettingsOverviewExactSum::ToDouble() const {
  for (const Pending& slot : pending_) {
    if (slot.sum != 0) return Settled().ToDouble();
  }
  if (used_ == 0) return 0;
  const size_t top = used_ - 1;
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
  // A tie goes to the even mantissa: 2^53 + 1 units become 2^53, while 2^53 + 3 become 2^53 + 4.
  if (round && (sticky || (mantissa & 1) != 0)) {
    ++mantissa;
    // Rounding up can carry into a 54th bit; the mantissa is then a power of two, so halving it
    // loses nothing.
    if (mantissa == (uint64_t{1} << 53)) {
      mantissa >>= 1;
      ++exp;
    }
  }
  if (exp - 1074 > 1024) return HUGE_VAL;
  return std::ldexp(static_cast<double>(mantissa), static_cast<int>(exp - 1074));
}

}  // namespace kestrune::desktop::overview
