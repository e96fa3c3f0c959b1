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
  // Adds v[0, n) in order as Add would, one by one: false at the first term it
  // refuses, the ones after it left out.
  bool AddAll(const double* v, size_t n);
  // The nearest double, ties to even; infinity once the sum is beyond the largest.
  double ToDouble() const;
  // Whether ToDouble is finite, without rounding while the sum is far below the limit.
  bool Finite() const;
  bool Empty() const;

 private:
  // Terms of one binade share their exponent, so their mantissas (53 bits) add as
  // plain integers: about 2048 of them fit in 64 bits. A period's prices fall in a
  // few binades, so most terms end in one of these slots (by exponent modulo 8) and
  // the limbs take a slot's whole sum only when another binade needs it or the sum
  // has no room for one more mantissa. A sum of 0 holds no term worth moving.
  struct Pending {
    uint64_t sum = 0;       // of mantissas (with the implicit bit)
    uint32_t exponent = 0;  // the biased exponent of every term in sum
  };
  static constexpr size_t kPendingSlots = 8;
  // Any sum up to this takes one more mantissa (below 2^53) without wrapping.
  static constexpr uint64_t kPendingRoom = ~uint64_t{0} - (uint64_t{1} << 53);
  // The largest double is below 2^2098 units; the spare limbs hold the carries of
  // more terms than any scan can give, so a fixed array never has to grow.
  static constexpr size_t kLimbs = 40;

  // Add, out of line: for a term that AddAll does not place itself.
  [[gnu::noinline]] bool AddRare(double v) { return Add(v); }
  // Moves the slot's sum into the limbs and starts it again with one term; false
  // (nothing changed) once the limbs are nearly used up.
  bool Spill(Pending& slot, uint32_t exponent, uint64_t mantissa);
  // Adds value * 2^shift units; false (nothing changed) once the limbs are nearly used up.
  bool AddShifted(uint64_t value, unsigned shift);
  // The sum with every slot moved into the limbs.
  SettingsOverviewExactSum Settled() const;

  std::array<uint64_t, kLimbs> limbs_{};  // little-endian
  size_t used_ = 0;                       // limbs up to the highest non-zero one
  std::array<Pending, kPendingSlots> pending_{};
};

// Inline: a period adds one term per run, millions of them in a scan.
inline bool SettingsOverviewExactSum::Add(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  // Negative values (the sign bit set), infinities and NaNs all compare at or above
  // the bits of infinity; of them only -0 is a value to add (nothing).
  if (bits >= 0x7FF0000000000000ULL) return bits == 0x8000000000000000ULL;
  const uint32_t exponent = static_cast<uint32_t>(bits >> 52);
  uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  if (exponent != 0) mantissa |= uint64_t{1} << 52;
  // An empty slot holds a sum of 0 under whatever exponent it last had, so a term of
  // that exponent may join it as it is.
  Pending& slot = pending_[exponent % kPendingSlots];
  if (slot.exponent == exponent && slot.sum <= kPendingRoom) {
    slot.sum += mantissa;
    return true;
  }
  return Spill(slot, exponent, mantissa);
}

inline bool SettingsOverviewExactSum::AddAll(const double* v, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Add, its common case first: a term that joins its slot. A slot only ever has
    // the exponent of a finite term, and this one keeps the sign bit, so a negative,
    // infinite or undefined term never matches.
    const uint64_t bits = std::bit_cast<uint64_t>(v[i]);
    const uint32_t exponent = static_cast<uint32_t>(bits >> 52);
    Pending& slot = pending_[exponent % kPendingSlots];
    if (slot.exponent == exponent && slot.sum <= kPendingRoom) [[likely]] {
      slot.sum += (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{exponent != 0} << 52);
      continue;
    }
    if (!AddRare(v[i])) return false;
  }
  return true;
}

}  // namespace kestrune::desktop::overview
