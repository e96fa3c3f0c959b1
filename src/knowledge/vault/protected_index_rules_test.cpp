/*
 * Checks the index's pure rules with no vault or file: normalising, matching, scope, configuration
 * equality, the stored plaintext and key derivation. Normalising and matching run from tables
 * whose rows carry the expected outcome. The validity checks start from one valid plaintext and
 * break a single property, so a refusal can be put down to that property. An Error reads as false
 * on success, hence ASSERT_FALSE where a call must succeed.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/hash.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_crypto.h"
#include "knowledge/vault/protected_index.h"

namespace kestrune::knowledge::vault {
namespace {

// Normalising measures the result first and builds it second, and both passes must agree: a run of
// white space becomes one space between words and nothing at either end, while a control character
// that is not white space refuses the whole value.
TEST(ProtectedIndexNormalize, Table) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;  // null: refused
  };
  // The NUL row needs its explicit length, since a string built from the bare literal would stop
  // at the NUL. The limit counts input bytes: 1 << 20 passes, one more is refused.
  const Case cases[] = {
      {"case and white space", "  Hello\tWORLD \n\r again ", "hello world again"},
      {"no-break space and line separator", "a\u00a0b\u2028c", "a b c"},
      {"next line is white space", "a\u0085b", "a b"},
      {"format character kept", "a\u200bB", "a\u200bb"},
      {"lower case longer in UTF-8", "\u023a\u023a", "\u2c65\u2c65"},  // 2 bytes each become 3
      {"empty", "", nullptr},
      {"only white space", " \t\u3000\n", nullptr},
      {"NUL", std::string("a\0b", 3), nullptr},
      {"control", "a\x01z", nullptr},
      {"delete", "a\x7fz", nullptr},
      {"C1 control", "a\u0080z", nullptr},
      {"invalid UTF-8", "abc\xff", nullptr},
      {"surrogate encoded", "a\xed\xa0\x80", nullptr},
      {"1 MiB", std::string(1 << 20, 'A'), nullptr},  // checked below: accepted, lower-cased
      {"1 MiB and one", std::string((1 << 20) + 1, 'a'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-empty so that a refusal has to be seen clearing it.
    std::string out = "stale";
    const bool ok = normalizeProtectedIndexValue(c.in, &out);
    // This branch must precede the null check: the 1 MiB row has a null want yet is accepted.
    if (c.in.size() == (1u << 20)) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(out, std::string(1 << 20, 'a'));
      continue;
    }
    if (c.want == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(out.capacity() >= out.size(), true);
  }
}

// Both modes match by substring; local_semantic then falls back on whole words and needs (words +
// 1) / 2 hits: 2 of 3, 2 of 4, 1 of 2. An unknown mode refuses even a query the value contains.
TEST(ProtectedIndexMatch, Table) {
  std::string many;  // more words than the fixed flag buffer holds
  // The value ends in w39 and last, and two of the three query words are needed, so the match is
  // reached only on its final word.
  for (int i = 0; i < 40; ++i) many += "w" + std::to_string(i) + " ";
  many += "last";
  struct Case {
    const char* mode;
    std::string value;
    std::string query;
    bool want;
  };
  const Case cases[] = {
      {"exact", "alpha beta gamma", "alpha beta gamma", true},
      {"exact", "alpha beta gamma", "ta gam", true},
      {"exact", "alpha beta gamma", "alpha gamma", false},
      {"exact", "alpha beta gamma", "gamma alpha delta", false},
      {"local_semantic", "alpha beta gamma", "ta gam", true},
      {"local_semantic", "alpha beta gamma", "gamma alpha delta", true},          // three words, two hits
      {"local_semantic", "alpha beta gamma", "delta gamma epsilon alpha", true},  // four words, two hits
      {"local_semantic", "alpha beta gamma", "delta gamma epsilon zeta", false},  // four words, one hit
      {"local_semantic", "alpha", "alpha alpha", true},                           // one hit for two words
      {"local_semantic", "alpha beta gamma", "alpha delta epsilon", false},       // three words, one hit
      {"local_semantic", "alphabet", "alpha beta", false},                        // whole words only
      {"local_semantic", many, "last w39 nothing", true},
      {"fuzzy", "alpha beta", "alpha", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + ": " + c.query);
    EXPECT_EQ(protectedIndexValueMatches(c.mode, c.value, c.query), c.want);
  }
}

// A default scope holds nothing, and one list naming the item is enough. Comparison is by exact
// bytes, so project P does not admit an item of p.
TEST(ProtectedIndexScope, AnyListSuffices) {
  ProtectedItem item;
  item.id = "protected-00000000000000000000000000000001";
  item.category = "api_key";
  item.project_id = "p";
  ProtectedIndexScope s;
  EXPECT_FALSE(protectedIndexScopeMatches(s, item));
  s.project_ids = {"q", "p"};
  EXPECT_TRUE(protectedIndexScopeMatches(s, item));
  s.project_ids = {"P"};
  EXPECT_FALSE(protectedIndexScopeMatches(s, item));
  s.categories = {"api_key"};
  EXPECT_TRUE(protectedIndexScopeMatches(s, item));
  EXPECT_TRUE(protectedIndexScopeMatches(
      {.all_items = true, .item_ids = {}, .categories = {}, .project_ids = {}}, item));
}

// Equality is that of the encoded configurations, which makes the order of a list count although
// scope matching ignores it.
TEST(ProtectedIndexConfigurationEquality, ListsInOrderAndEmptyEqualsAbsent) {
  ProtectedIndexConfiguration a;
  a.enabled = true;
  a.scope.categories = {"api_key", "password"};
  ProtectedIndexConfiguration b = a;
  EXPECT_TRUE(equalProtectedIndexConfiguration(a, b));
  b.scope.categories = {"password", "api_key"};
  EXPECT_FALSE(equalProtectedIndexConfiguration(a, b));
  b = a;
  b.mode = "local_semantic";
  EXPECT_FALSE(equalProtectedIndexConfiguration(a, b));
  b = a;
  b.scope.item_ids = {};
  EXPECT_TRUE(equalProtectedIndexConfiguration(a, b));
}

// Leaves version and mode at their defaults, which must stay 1 and exact for the encoded prefix
// checked below.
protectedIndexPlaintext ValidIndexPlaintext() {
  protectedIndexPlaintext p;
  p.epoch = 7;
  p.config.enabled = true;
  p.config.scope.all_items = true;
  p.entries.push_back({"protected-00000000000000000000000000000001", "first value"});
  p.entries.push_back({"protected-00000000000000000000000000000002", "second"});
  return p;
}

TEST(ProtectedIndexPlaintext, RoundTripAndValidity) {
  const protectedIndexPlaintext p = ValidIndexPlaintext();
  const std::string json = encodeProtectedIndexPlaintext(p);
  EXPECT_EQ(json.find(' '), std::string::npos);
  EXPECT_TRUE(json.starts_with(R"({"version":1,"epoch":7,"config":{"enabled":true,"mode":"exact",)"
                               R"("scope":{"allItems":true}},"entries":[{"itemId":)"))
      << json;
  protectedIndexPlaintext back;
  ASSERT_FALSE(decodeProtectedIndexPlaintext(json, &back, nullptr));
  EXPECT_TRUE(validProtectedIndexPlaintext(back));
  ASSERT_EQ(back.entries.size(), 2u);
  EXPECT_EQ(back.entries[1].value, "second");
  protectedIndexPlaintext empty = ValidIndexPlaintext();
  empty.entries.clear();
  EXPECT_NE(encodeProtectedIndexPlaintext(empty).find(R"("entries":[])"), std::string::npos);

  // Takes a fresh valid copy per call, so one broken property cannot mask another.
  auto invalid = [](auto change) {
    protectedIndexPlaintext q = ValidIndexPlaintext();
    change(q);
    return validProtectedIndexPlaintext(q);
  };
  EXPECT_FALSE(invalid([](auto& q) { q.version = 2; }));
  EXPECT_FALSE(invalid([](auto& q) { q.epoch = 0; }));
  EXPECT_FALSE(invalid([](auto& q) { q.config.enabled = false; }));
  EXPECT_FALSE(invalid([](auto& q) { q.config.mode = "fuzzy"; }));
  EXPECT_FALSE(invalid([](auto& q) { q.entries[1].item_id = q.entries[0].item_id; }));
  EXPECT_FALSE(invalid([](auto& q) { q.entries[1].item_id = "protected-1"; }));
  EXPECT_FALSE(invalid([](auto& q) { q.entries[1].value = ""; }));
  EXPECT_FALSE(invalid([](auto& q) { q.entries[1].value = "\xff"; }));

  // Trailing text, an unknown key, a repeated key and an escaped value are refused by the decoder
  // itself, with no entries left in the output.
  for (const std::string& bad : std::vector<std::string>{
           json + " x", R"({"version":1,"epoch":7,"extra":1})", R"({"version":1,"version":1})",
           std::string("{\"entries\":[{\"value\":\"\\u0041\"}]}")}) {
    SCOPED_TRACE(bad);
    protectedIndexPlaintext out;
    EXPECT_TRUE(decodeProtectedIndexPlaintext(bad, &out, nullptr).Is(kErrProtectedIndexCorrupt));
    EXPECT_TRUE(out.entries.empty());
  }
}

TEST(ProtectedIndexKey, DerivedFromTheMasterKeyAndDistinctFromIt) {
  const std::string master(32, 'k');
  std::string a, b, other;
  ASSERT_FALSE(deriveProtectedIndexKey(master, &a));
  ASSERT_FALSE(deriveProtectedIndexKey(master, &b));
  ASSERT_FALSE(deriveProtectedIndexKey(std::string(32, 'j'), &other));
  // HKDF-SHA256 (RFC 5869) with an empty salt and the index key label as info,
  // computed independently.
  EXPECT_EQ(HexEncode(a), "4939c0e0d28a9994fd17411d7bfbee265cc2c417afcfa9ba8b06cab5d7c9c519");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  EXPECT_NE(a, master);
  // a still holds the key derived above. Derivation clears its output before it checks the master
  // key's length, so a 31-byte key must leave it empty.
  EXPECT_TRUE(deriveProtectedIndexKey(std::string(31, 'k'), &a).Is(kErrProtectedMasterKeyUnavailable));
  EXPECT_TRUE(a.empty());
}

}  // namespace
}  // namespace kestrune::knowledge::vault
