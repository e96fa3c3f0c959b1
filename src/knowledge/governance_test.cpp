/*
 * Pins down two rules with fixed inputs: the window of time and the epoch in which a policy grant
 * holds, and the exact text whose SHA-256 seals a compilation cursor. The grant cases run through
 * one table against three grants that share a start and an epoch and differ only in their bounds.
 * The cursor cases hash one cursor, then change copies of it to see which members move the hash.
 */
#include "knowledge/governance.h"

#include <gtest/gtest.h>

#include "knowledge/ids.h"

namespace kestrune::knowledge {
namespace {

TEST(ActiveAt, EdgesOfTimesAndEpochs) {
  const Time granted = Time::Unix(1000);
  PolicyGrant open;
  open.granted_at = granted;
  open.epoch = 3;
  PolicyGrant bounded = open;
  bounded.expires_at = Time::Unix(2000);
  // Revocation at 1500 comes before expiry at 2000, so it alone decides the cases around 1500;
  // expiry without a revocation is tried after the table.
  bounded.revoked_at = Time::Unix(1500);
  PolicyGrant instant = open;
  instant.expires_at = granted;
  struct Case {
    std::string_view name;
    // Held by reference, so the grants above must outlive the table.
    const PolicyGrant& grant;
    Time at;
    uint64_t epoch;
    bool want;
  } cases[] = {
      {"at the grant", open, granted, 3, true},
      {"before the grant", open, Time::Unix(999, 999999999), 3, false},
      {"long after, without bounds", open, Time::Unix(1LL << 40), 3, true},
      {"another epoch", open, granted, 4, false},
      {"epoch zero", open, granted, 0, false},
      {"just before revocation", bounded, Time::Unix(1499, 999999999), 3, true},
      {"at revocation", bounded, Time::Unix(1500), 3, false},
      {"expiring when granted", instant, granted, 3, false},
      {"an offset does not matter", open, granted.In(-7 * 3600), 3, true},
  };
  for (const Case& c : cases) EXPECT_EQ(activeAt(c.grant, c.at, c.epoch), c.want) << c.name;
  PolicyGrant expiring = open;
  expiring.expires_at = Time::Unix(1200);
  EXPECT_TRUE(activeAt(expiring, Time::Unix(1199), 3));
  EXPECT_FALSE(activeAt(expiring, Time::Unix(1200), 3));
}

TEST(CompilationCursorHash, SealsEveryMember) {
  CompilationCursor cursor;
  cursor.manifest_hash = std::string(64, 'a');
  cursor.source_watermark = std::string(64, 'b');
  cursor.next_input_index = 3;
  cursor.processed_tokens = 1200;
  // 08:10 at eight hours east of UTC is 00:10Z, the form the expected text below shows.
  cursor.expires_at = Time::Date(2026, 1, 1, 8, 10, 0, 0, 8 * 3600);
  const std::string hash = compilationCursorHash(cursor);
  // The hash of this exact text.
  EXPECT_EQ(hash, hashBytes(R"({"manifestHash":")" + std::string(64, 'a') + R"(","sourceWatermark":")" +
                            std::string(64, 'b') +
                            R"(","nextInputIndex":3,"processedTokens":1200,"expiresAt":"2026-01-01T00:10:00Z","cursorHash":""})"));
  EXPECT_EQ(hash, "15b804006de483354a1154e76f26d2cf660b71b0b50d3779f5e0d5570374acd7");
  // The hash it carries and the zone of its expiry do not count; the expiry does.
  CompilationCursor sealed = cursor;
  sealed.cursor_hash = hash;
  sealed.expires_at = cursor.expires_at.UTC();
  EXPECT_EQ(compilationCursorHash(sealed), hash);
  sealed.expires_at = cursor.expires_at.Add(std::chrono::seconds(1));
  EXPECT_NE(compilationCursorHash(sealed), hash);
  // Starting again from cursor undoes the later expiry, so the token count is the only difference
  // left.
  sealed = cursor;
  sealed.processed_tokens = 1201;
  EXPECT_NE(compilationCursorHash(sealed), hash);
}

}  // namespace
}  // namespace kestrune::knowledge
