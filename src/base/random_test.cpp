/*
 * Checks lengths, alphabet and ranges exactly, and randomness only through outcomes whose failure
 * by chance is negligible.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kestrune {
namespace {

bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Random, HexAndIds) {
  std::string a = RandomHex(16);
  std::string b = RandomHex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(IsLowerHex(a)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(RandomHex(0), "");

  std::string id = RandomID("tab_", 8);
  ASSERT_EQ(id.size(), 4u + 16u);
  EXPECT_EQ(id.substr(0, 4), "tab_");
  EXPECT_TRUE(IsLowerHex(id.substr(4))) << id;
}

TEST(Random, BytesFillEveryPosition) {
  std::string big = RandomBytes(1 << 16);
  ASSERT_EQ(big.size(), 1u << 16);
  std::set<unsigned char> seen(big.begin(), big.end());
  // With 65536 bytes each value is expected 256 times, so a missing one points to a part of the
  // buffer left unfilled or a skewed source.
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_NE(RandomUint64(), RandomUint64());
}

TEST(Random, IntnStaysInRangeAndCoversIt) {
  EXPECT_EQ(RandomIntn(0), 0u);
  EXPECT_EQ(RandomIntn(1), 0u);
  std::set<uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    uint64_t v = RandomIntn(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);
  // Here 2^64 mod huge is 2^63 - 1, so nearly half of the draws are rejected and the retry loop
  // really runs.
  uint64_t huge = (uint64_t{1} << 63) + 1;  // the worst case for modulo bias
  for (int i = 0; i < 100; ++i) ASSERT_LT(RandomIntn(huge), huge);
}

}  // namespace
}  // namespace kestrune
