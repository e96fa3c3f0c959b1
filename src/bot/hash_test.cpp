/*
 * Checks HashID on an empty id, a known SHA-256 value and two ids that must differ.
 */
#include "bot/hash.h"

#include <gtest/gtest.h>

namespace kestrune::bot {
namespace {

TEST(HashIDTest, EmptyStaysEmptyOthersAreTwelveHexDigitsOfSha256) {
  EXPECT_EQ(HashID(""), "");
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223...
  EXPECT_EQ(HashID("abc"), "ba7816bf8f01");
  EXPECT_NE(HashID("chat-1"), HashID("chat-2"));
}

}  // namespace
}  // namespace kestrune::bot
