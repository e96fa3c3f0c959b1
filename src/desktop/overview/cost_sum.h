// An exact sum of non-negative doubles: a fixed-point integer in units of 2^-1074,
// the spacing of the smallest subnormal, so every finite double is a whole number of
// units and adding them loses nothing. Converted to the nearest double (ties to
// even) only when asked, so the order of the terms never changes the result.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrune::desktop::overview {

class SettingsOverviewExactSum {
 public:
  // Adds a finite, non-negative value; false (the sum unchanged) for any other.
  bool Add(double v);
  // The nearest double, ties to even; infinity once the sum is beyond the largest.
  double ToDouble() const;
  // Whether ToDouble is finite, without rounding while the sum is far below the limit.
  bool Finite() const;
  bool Empty() const { return limbs_.empty(); }

 private:
  std::vector<uint64_t> limbs_;  // little-endian, no leading zero limbs
};

}  // namespace kestrune::desktop::overview
