/*
 * Checks that a digest grown from an earlier one equals the one-shot Sha256 of the same bytes, and
 * that Extended refuses bytes that don't begin with its own. Digests from Of, Later and Appended
 * go through the same steps, while one from Known has no hash state to go on from and gives null
 * both ways. The last test uses sizes above kBackgroundDigestBytes, so Later takes its worker
 * there; the short strings elsewhere are hashed on the calling thread.
 */
#include "agent/store/transcript_digest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kestrune::agent {
namespace {

TEST(TranscriptDigest, ExtendsOnlyItsOwnBytes) {
  const std::string base = "{\"role\":\"user\",\"content\":\"hello\"}\n";
  auto digest = TranscriptDigest::Of(base);
  EXPECT_EQ(digest->Get(), Sha256(base));

  // The changed case is three bytes longer than base, so its length alone would let it through and
  // the comparison of the prefix has to refuse it.
  struct Case {
    const char* what;
    std::string data;
    bool extends;
  } cases[] = {
      {"the same bytes", base, true},
      {"more after them", base + "{\"role\":\"assistant\"}\n", true},
      {"a byte changed", "{\"role\":\"user\",\"content\":\"hellO\"}\n{}\n", false},
      {"shorter", base.substr(0, base.size() - 1), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto next = digest->Extended(c.data);
    ASSERT_EQ(next != nullptr, c.extends);
    if (!next) continue;
    EXPECT_EQ(next->Get(), Sha256(c.data));
    auto again = next->Extended(c.data + "tail");  // and so on, save after save
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Get(), Sha256(c.data + "tail"));
  }
  EXPECT_FALSE(TranscriptDigest::Known(Sha256(base))->Extended(base));
}

// An append's digest goes on from the last one without its bytes, and is again one
// that later saves extend or append to, whichever way the digest before it came.
TEST(TranscriptDigest, AppendedGoesOnWithoutTheBytesBefore) {
  const std::string base = "{\"role\":\"user\",\"content\":\"hello\"}\n";
  const std::string more = "{\"role\":\"assistant\"}\n";
  // The third start appends base to a digest of no bytes, so an empty digest must still carry
  // state to go on from.
  std::shared_ptr<const TranscriptDigest> starts[] = {TranscriptDigest::Of(base),
                                                      TranscriptDigest::Later(std::string(base)),
                                                      TranscriptDigest::Of("")->Appended(base)};
  for (const auto& start : starts) {
    auto next = start->Appended(more);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Get(), Sha256(base + more));
    EXPECT_EQ(start->Appended("")->Get(), Sha256(base));
    auto extended = next->Extended(base + more + "tail");
    ASSERT_TRUE(extended);
    EXPECT_EQ(extended->Get(), Sha256(base + more + "tail"));
    // One byte longer than what next covers and equal to it all through base, so this is refused
    // only if Appended also took its bytes into the fast hash.
    EXPECT_FALSE(next->Extended(base + "x" + more));
    EXPECT_EQ(extended->Appended("!")->Get(), Sha256(base + more + "tail!"));
  }
  EXPECT_FALSE(TranscriptDigest::Known(Sha256(base))->Appended(more));
}

TEST(TranscriptDigest, LaterHashesOnAWorkerThatADropStops) {
  std::string big(size_t{8} << 20, 'x');
  // big is copied into Later's by-value parameter, so it is still there for the comparisons below.
  auto kept = TranscriptDigest::Later(big);
  auto dropped = TranscriptDigest::Later(std::string(size_t{64} << 20, 'y'));
  dropped.reset();  // returns long before 64 MB could be hashed, and frees them
  EXPECT_EQ(kept->Get(), Sha256(big));
  auto next = kept->Extended(big + "more");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Get(), Sha256(big + "more"));
}

}  // namespace
}  // namespace kestrune::agent
