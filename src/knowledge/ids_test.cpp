/*
 * Checks identifiers and hashes against fixed digests and exact error texts. Random ids can only
 * be tested by shape, so their prefix, length and digits are checked, while derived ids and
 * content hashes are compared with known values. The validation table covers the length limit, the
 * permitted characters and the dot rules.
 */
#include "knowledge/ids.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace kestrune::knowledge {
namespace {

bool IdsAllLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(NewID, NormalisesThePrefix) {
  struct Case {
    std::string_view prefix, want;
  } cases[] = {
      {"", "obj-"},  {"--", "obj-"}, {"  Op ", "op-"}, {"protected-export", "protected-export-"},
      {"-Grant-", "grant-"}, {"a b", "a b-"},  // the prefix is not checked: the store refuses such an id
  };
  for (const Case& c : cases) {
    Result<std::string> id = NewID(c.prefix);
    // Ends the test on an error, since the lines below read the value.
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(strings::HasPrefix(*id, c.want)) << c.prefix << " -> " << *id;
    // Skips the expected prefix with its dash; what is left must be 16 random bytes written as 32
    // digits.
    const std::string_view random = std::string_view(*id).substr(c.want.size());
    EXPECT_EQ(random.size(), 32u) << *id;
    EXPECT_TRUE(IdsAllLowerHex(random)) << *id;
  }
  EXPECT_NE(*NewID("op"), *NewID("op"));
  EXPECT_FALSE(validateIdentifier(*NewID("a b")).ok());
}

TEST(StableID, HashesThePartsEachEnded) {
  // The digest covers four bytes, "abc" and the zero that ends the part, so it differs from the
  // plain hash of "abc" checked in the last test.
  EXPECT_EQ(stableID("x", {"abc"}), "x-dc1114cd074914bd872cc1f9a23ec910");
  EXPECT_NE(stableID("x", {"a", "bc"}), stableID("x", {"ab", "c"}));
  // The prefix is kept as it is and not hashed; no parts hash the empty input.
  EXPECT_EQ(stableID("X Y", {}), "X Y-e3b0c44298fc1c149afbf4c8996fb924");
  // Cutting two characters removes "a-" and "b-", leaving digests that must agree because the
  // prefix is not hashed.
  EXPECT_EQ(stableID("a", {"p"}).substr(2), stableID("b", {"p"}).substr(2));
}

TEST(ValidateIdentifier, Rules) {
  // Exactly at the limit, so one more letter must fail while white space around it must not.
  const std::string longest(160, 'a');
  struct Case {
    std::string id;
    std::string_view want;  // "" for success
  } cases[] = {
      {longest, ""},
      {"  " + longest + "\t", ""},  // only the trimmed text is measured
      {longest + "a", "knowledge identifier is empty or too long"},
      {"", "knowledge identifier is empty or too long"},
      {" \n ", "knowledge identifier is empty or too long"},
      {"a b", R"(knowledge identifier "a b" contains unsafe characters)"},
      {" a/b ", R"(knowledge identifier "a/b" contains unsafe characters)"},
      {"a\\b", R"(knowledge identifier "a\\b" contains unsafe characters)"},
      {"a\xFF", R"(knowledge identifier "a\xff" contains unsafe characters)"},
      {"a\u200Bb", R"(knowledge identifier "a\u200bb" contains unsafe characters)"},
      {"a\u00B2", R"(knowledge identifier "a²" contains unsafe characters)"},  // No, not Nd
      {".", R"(knowledge identifier "." is unsafe)"},
      {"..", R"(knowledge identifier ".." is unsafe)"},
      {"a..b", R"(knowledge identifier "a..b" is unsafe)"},
      {"source-0f", ""},
      {"a.b:c_d-E", ""},
      {"知识-条目", ""},
      {"id-\u0663\u0664", ""},  // Arabic-Indic digits
      {"\u00e9t\u00e9", ""},
  };
  // A success has an empty text, so one comparison serves both outcomes, and the full wording of
  // each error is held fixed.
  for (const Case& c : cases) EXPECT_EQ(validateIdentifier(c.id).Text(), c.want) << c.id;
}

TEST(ValidHash, SixtyFourHexDigitsInEitherCase) {
  const std::string lower = hashBytes("abc");
  EXPECT_EQ(lower, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(validHash(lower));
  EXPECT_TRUE(validHash(strings::ToUpper(lower)));
  // 63 digits here and 65 on the next line fail on length alone.
  EXPECT_FALSE(validHash(lower.substr(1)));
  EXPECT_FALSE(validHash(lower + "0"));
  // Dropping one digit and adding "g" keeps the length at 64, so only the character test can
  // refuse it.
  EXPECT_FALSE(validHash(lower.substr(1) + "g"));
  EXPECT_FALSE(validHash(""));
}

}  // namespace
}  // namespace kestrune::knowledge
