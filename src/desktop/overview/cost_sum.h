// An exact sum of non-negative doubles: a fixed-point integer in units of 2^-1074,
// the spacing of the smallest subnormal, so every finite double is a whole number of
// units and adding them loses nothing. Converted to the nearest double (ties to
// even) only when asked, so the order of the terms never changes the result.
#pragma once

#include <algorithm>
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
  // Adds term(0) to term(n - 1) in order as Add would, one by one: false at the
  // first term it refuses, the ones after it left out. each(i) is called for every i
  // of [0, n), past a refused term too, on the same pass: a caller that counts
  // something per term needs no loop of its own.
  template <typename Term, typename Each>
  bool AddEach(size_t n, const Term& term, const Each& each);
  template <typename Term>
  bool AddEach(size_t n, const Term& term) {
    return AddEach(n, term, [](size_t) {});
  }
  // Adds terms of one binade (a normal exponent, 1 to 2046) given as the sum of their
  // mantissas with the implicit bit (below 2^63): the sum is the same as if each term
  // were added. False (the sum unchanged) once the limbs are nearly used up.
  bool AddBinade(unsigned exponent, uint64_t mantissas);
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
  //
  // A slot keeps the unit of its terms as a bias: a term of its binade less the
  // bias is the term's mantissa (2^52 to 2^53), which no other term's bits give.
  struct Pending {
    uint64_t sum = 0;   // of mantissas (with the implicit bit)
    uint64_t bias = 0;  // the unit (in units of 2^-1074, as a power of two) times 2^52
    unsigned Unit() const { return static_cast<unsigned>(bias >> 52); }
  };
  static constexpr size_t kPendingSlots = 8;
  // Any sum up to this takes one more mantissa (below 2^53) without wrapping.
  static constexpr uint64_t kPendingRoom = ~uint64_t{0} - (uint64_t{1} << 53);
  // The largest double is below 2^2098 units; the spare limbs hold the carries of
  // more terms than any scan can give, so a fixed array never has to grow.
  static constexpr size_t kLimbs = 40;

  // Add, out of line: for a term that AddEach does not place itself.
  [[gnu::noinline]] bool AddRare(double v) { return Add(v); }
  // Moves the sum of every slot above room into the limbs, leaving it empty in its
  // binade; false (the limbs nearly used up, perhaps some slots moved) otherwise.
  [[gnu::noinline]] bool MakeRoom(uint64_t room);
  // Moves the slot's sum into the limbs and starts it again with one term; false
  // (nothing changed) once the limbs are nearly used up.
  bool Spill(Pending& slot, unsigned unit, uint64_t mantissa);
  // Adds value * 2^shift units; false (nothing changed) once the limbs are nearly used up.
  bool AddShifted(uint64_t value, unsigned shift);
  // The sum with every slot moved into the limbs.
  SettingsOverviewExactSum Settled() const;

  std::array<uint64_t, kLimbs> limbs_{};  // little-endian
  size_t used_ = 0;                       // limbs up to the highest non-zero one
  std::array<Pending, kPendingSlots> pending_{};
  // How many more mantissas every slot takes without wrapping, as AddEach last found
  // (less the terms it placed since); 0 after Add, which does not keep it. Slots only
  // empty otherwise, so it never claims more room than there is.
  uint64_t room_terms_ = 0;
};

// Inline: a period adds one term per run, millions of them in a scan.
inline bool SettingsOverviewExactSum::Add(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  // Negative values (the sign bit set), infinities and NaNs all compare at or above
  // the bits of infinity; of them only -0 is a value to add (nothing).
  if (bits >= 0x7FF0000000000000ULL) return bits == 0x8000000000000000ULL;
  // A normal double is its mantissa times 2^(exponent - 1) units, a subnormal (of
  // exponent 0) its mantissa alone.
  const uint32_t exponent = static_cast<uint32_t>(bits >> 52);
  uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  if (exponent != 0) mantissa |= uint64_t{1} << 52;
  const unsigned unit = exponent == 0 ? 0 : exponent - 1;
  // An empty slot holds a sum of 0 under whatever unit it last had, so a term of
  // that unit may join it as it is.
  Pending& slot = pending_[exponent % kPendingSlots];
  room_terms_ = 0;
  if (slot.Unit() == unit && slot.sum <= kPendingRoom) {
    slot.sum += mantissa;
    return true;
  }
  return Spill(slot, unit, mantissa);
}

inline bool SettingsOverviewExactSum::AddBinade(unsigned exponent, uint64_t mantissas) {
  const unsigned unit = exponent - 1;
  Pending& slot = pending_[exponent % kPendingSlots];
  room_terms_ = 0;
  if (slot.Unit() == unit && slot.sum <= ~uint64_t{0} - mantissas) {
    slot.sum += mantissas;
    return true;
  }
  return Spill(slot, unit, mantissas);
}

template <typename Term, typename Each>
inline bool SettingsOverviewExactSum::AddEach(size_t n, const Term& term, const Each& each) {
  const auto rest = [&each, n](size_t from) {
    for (size_t i = from; i < n; ++i) each(i);
  };
  // Each term adds below 2^53 to at most one slot: with room for n of them in the
  // fullest, the terms need no test of room one by one. The room found is kept, so a
  // run of batches looks at the slots once in many.
  bool roomy = n <= room_terms_;
  if (roomy) {
    room_terms_ -= n;
  } else {
    uint64_t fullest = 0;
    for (const Pending& slot : pending_) fullest = std::max(fullest, slot.sum);
    const bool few = n < 2048;
    const uint64_t room = few ? ~uint64_t{0} - (uint64_t{n} << 53) : 0;
    // A slot without room moves its sum into the limbs first (it keeps its binade),
    // as Add would when it came to it; every slot left holds at most room then.
    if (few && fullest > room && MakeRoom(room)) fullest = room;
    roomy = few && fullest <= room;
    // fullest <= room: (~0 - fullest) >> 53 is at least n.
    if (roomy) room_terms_ = ((~uint64_t{0} - fullest) >> 53) - n;
  }
  if (!roomy) {
    for (size_t i = 0; i < n; ++i) {
      each(i);
      if (!Add(term(i))) {
        rest(i + 1);
        return false;
      }
    }
    return true;
  }
  for (size_t i = 0; i < n; ++i) {
    // Add, its common case first: a normal term of a slot's binade, whose bits less
    // the slot's bias are its mantissa. The bits of a subnormal, a negative, an
    // infinite or an undefined term, or of one of another binade, never give a
    // mantissa so (a bias of 0 takes only exponent 1, whose slot is another's).
    each(i);
    const double v = term(i);
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    Pending& slot = pending_[(bits >> 52) % kPendingSlots];
    const uint64_t mantissa = bits - slot.bias;
    if (mantissa - (uint64_t{1} << 52) < (uint64_t{1} << 52)) [[likely]] {
      slot.sum += mantissa;
      continue;
    }
    if (!AddRare(v)) {
      rest(i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace kestrune::desktop::overview
