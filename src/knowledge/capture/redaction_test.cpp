/*
 * Exercises the path a protected capture takes: secrets are swapped for placeholders, and the
 * resulting replacement list then moves ranges, anchors and conversation messages onto the
 * redacted text. Other tests read the vault ids back out of stored text and check which inputs are
 * refused. The wiping tests pass an observer that copies each buffer it is shown, so the order and
 * contents of those copies reveal how the redaction proceeds. Expected offsets are worked out by
 * hand from short ASCII contents, so changing a literal means recomputing them.
 */
#include "knowledge/capture/redaction.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace kestrune::knowledge::capture {
namespace {

// The accepted shape is "protected-" plus 32 lower-case hex digits, 42 bytes. With the 17-byte
// opening and the closing bracket that gives the 60-byte placeholder.
const std::string kRedactID = "protected-0123456789abcdef0123456789abcdef";
const std::string kRedactOtherID = "protected-fedcba9876543210fedcba9876543210";

SensitiveSpan RedactSpan(int64_t start, int64_t end) {
  return {"password", start, end, 0.99, "test"};
}

// The 30-byte content with one secret at bytes 4 to 20.
struct RedactFixture {
  // The secret is 16 bytes and its placeholder 60, so every offset at or after byte 20 moves by
  // 44.
  std::string content = "abc SECRET-SECRET-XY tail end.";
  std::vector<SensitiveSpan> spans = {RedactSpan(4, 20)};
  protectedRedaction red;
  RedactFixture() {
    EXPECT_EQ(content.size(), 30u);
    auto got = redactProtectedCaptureContent(content, spans, std::vector<std::string>{kRedactID});
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    // A constructor cannot use the ASSERT macros, so a failed redaction is recorded above and red
    // is left empty instead of reading a missing value.
    if (got) red = std::move(*got);
  }
};

TEST(ProtectedRedaction, ReplacesTheSecretAndMovesEveryOffset) {
  RedactFixture f;
  ASSERT_EQ(protectedCapturePlaceholder(kRedactID).size(), 60u);
  // 30 bytes minus the 16 of the secret plus the 60 of the placeholder.
  EXPECT_EQ(f.red.text.size(), 74u);
  EXPECT_EQ(f.red.text, "abc " + protectedCapturePlaceholder(kRedactID) + " tail end.");
  ASSERT_EQ(f.red.replacements.size(), 1u);
  EXPECT_EQ(f.red.replacements[0], (protectedCaptureReplacement{4, 20, 4, 64, kRedactID}));
  struct Case {
    int64_t start, end, want_start, want_end;
  };
  // 10..25 starts inside the secret, so the start drops back to 4, while the end moves to 25 + 44
  // = 69. The next two cases only touch the secret: an end at 4 stays at 4 and a start at 20
  // becomes 64, so neither range takes in the placeholder.
  for (const Case& c : std::vector<Case>{{10, 25, 4, 69}, {0, 4, 0, 4}, {20, 30, 64, 74}, {4, 20, 4, 64}}) {
    auto [start, end] = remapProtectedRange(c.start, c.end, f.red.replacements);
    EXPECT_EQ(start, c.want_start) << c.start << ".." << c.end;
    EXPECT_EQ(end, c.want_end) << c.start << ".." << c.end;
  }
  // One anchor ends past the 30-byte text and one has a negative page, so both are dropped. The
  // middle one ends inside the secret and grows to the placeholder's end, 64.
  std::vector<EvidenceAnchor> anchors = {
      {"beyond", 25, 40, 0}, {"cuts in", 2, 12, 1}, {"bad page", 0, 3, -1}};
  std::vector<EvidenceAnchor> moved = remapProtectedAnchors(anchors, f.red.replacements, 30, 74);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0], (EvidenceAnchor{"cuts in", 2, 64, 1}));
  EXPECT_TRUE(remapProtectedAnchors({}, f.red.replacements, 30, 74).empty());
}

TEST(ProtectedRedaction, MessagesCarryThePlaceholderOnlyWhenTheyHeldTheSecret) {
  const std::string content = "# T\n\nhello SECRETPASSWORD1 there\n\nright after\n\n";
  // The secret sits at bytes 11 to 26, so the first message covers 5..26 and the second 26..32.
  // After redaction they are 5..71 and 71..77.
  const int64_t at = static_cast<int64_t>(content.find("SECRETPASSWORD1"));
  const std::vector<SensitiveSpan> spans = {RedactSpan(at, at + 15)};
  // The second message starts right where the secret ends: it only touches it.
  std::vector<ConversationMessage> messages = {
      {"m1", "user", "hello SECRETPASSWORD1"}, {"m2", "assistant", " there"}, {"m3", "user", "right after"}};
  auto ranges = locateConversationMessageRanges(content, messages, nullptr);
  ASSERT_TRUE(ranges.has_value()) << ranges.error().Text();
  auto red = redactProtectedCaptureContent(content, spans, std::vector<std::string>{kRedactID});
  ASSERT_TRUE(red.has_value()) << red.error().Text();
  std::vector<ConversationMessage> moved =
      remapProtectedConversationMessages(messages, *ranges, red->text, red->replacements);
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[0].content, "hello " + protectedCapturePlaceholder(kRedactID));
  EXPECT_EQ(moved[1].content, " there");
  EXPECT_EQ(moved[2].content, "right after");
  EXPECT_EQ(moved[1].message_id, "m2");
  auto missing = locateConversationMessageRanges(
      content, std::vector<ConversationMessage>{{"m9", "user", "nowhere"}}, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "canonical conversation message is unavailable in snapshot");
}

TEST(ProtectedRedaction, RefusesMalformedInput) {
  const std::string content = "abc SECRET-SECRET-XY tail end.";
  struct Case {
    const char* name;
    std::string content;
    std::vector<SensitiveSpan> spans;
    std::vector<std::string> ids;
  };
  // Each row breaks one rule. The 20..31 span passes the end of the 30-byte content by one, and
  // the last row replaces only the second byte of a two-byte character, which leaves a lone lead
  // byte before the placeholder.
  const std::vector<Case> cases = {
      {"count mismatch", content, {RedactSpan(4, 20)}, {}},
      {"invalid item id", content, {RedactSpan(4, 20)}, {"protected-XYZ"}},
      {"upper-case item id", content, {RedactSpan(4, 20)}, {"protected-0123456789ABCDEF0123456789ABCDEF"}},
      {"span outside the content", content, {RedactSpan(20, 31)}, {kRedactID}},
      {"empty span", content, {RedactSpan(4, 4)}, {kRedactID}},
      {"negative start", content, {RedactSpan(-1, 4)}, {kRedactID}},
      {"result not UTF-8", "\xc3\xa9x", {RedactSpan(1, 2)}, {kRedactID}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    auto got = redactProtectedCaptureContentObserved(c.content, c.spans, c.ids,
                                                     [&](std::string_view b) { seen.emplace_back(b); });
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Is(kErrInvalidProtectedRequest)) << c.name << ": " << got.error().Text();
  }
}

TEST(ProtectedRedaction, EveryIntermediateBufferIsShownBeforeItIsWiped) {
  const std::string content = "a SECRETONE b SECRETTWO c";
  const std::vector<SensitiveSpan> spans = {RedactSpan(2, 11), RedactSpan(14, 23)};
  std::vector<std::string> seen;
  auto got = redactProtectedCaptureContentObserved(content, spans,
                                                   std::vector<std::string>{kRedactID, kRedactOtherID},
                                                   [&](std::string_view b) { seen.emplace_back(b); });
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->text, "a " + protectedCapturePlaceholder(kRedactID) + " b " +
                           protectedCapturePlaceholder(kRedactOtherID) + " c");
  // The copy, the copy with the last secret replaced, and the final buffer.
  ASSERT_GE(seen.size(), 3u);
  // Replacement runs from the last span to the first, so the offsets of spans still to be handled
  // stay valid. That is why the second buffer still holds SECRETONE but no longer SECRETTWO.
  EXPECT_EQ(seen[0], content);
  EXPECT_NE(seen[1].find("SECRETONE"), std::string::npos);
  EXPECT_EQ(seen[1].find("SECRETTWO"), std::string::npos);
  EXPECT_EQ(seen[2], got->text);
}

TEST(ProtectedRedaction, ReadsPlaceholdersBack) {
  const std::string p1 = protectedCapturePlaceholder(kRedactID);
  const std::string p2 = protectedCapturePlaceholder(kRedactOtherID);
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::vector<std::string> want;
  };
  // Stray brackets are plain text, since only the full opening starts a placeholder. Once it has
  // appeared, a missing bracket or a bad id is an error and not text to skip.
  const std::vector<Case> cases = {
      {"none", "plain text ] [", true, {}},
      {"in order with a repeat", "x " + p1 + " y " + p2 + p1, true, {kRedactID, kRedactOtherID, kRedactID}},
      {"missing ]", "x [受保护内容:" + kRedactID, false, {}},
      {"bad id", "x [受保护内容:protected-123] y", false, {}},
      {"empty id", "[受保护内容:]", false, {}},
  };
  for (const Case& c : cases) {
    auto got = protectedItemIDsFromProjection(c.text);
    if (!c.ok) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Is(kErrInvalidProtectedRequest)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ProtectedRedaction, CoreWipingHelpers) {
  std::string buffer = "0123456789";
  std::vector<std::string> seen;
  ByteClearObserver observer = [&](std::string_view b) { seen.emplace_back(b); };
  auto replaced = replaceOwnedBytesClearing(buffer, 2, 5, "XY", observer);
  ASSERT_TRUE(replaced.has_value());
  // Bytes 2 to 5 ("234") give way to "XY", so ten bytes become nine. The old buffer keeps its
  // length and is zeroed in place.
  EXPECT_EQ(*replaced, "01XY56789");
  EXPECT_EQ(buffer, std::string(10, '\0')) << "the old buffer is wiped";
  std::string bad = "abc";
  // The end, 4, lies past the three bytes of the buffer.
  EXPECT_TRUE(replaceOwnedBytesClearing(bad, 2, 4, "", observer).error().Is(kErrInvalidProtectedRequest));
  EXPECT_EQ(bad, std::string(3, '\0')) << "wiped on failure too";
  std::string owned = "secret";
  EXPECT_EQ(ownedBufferToStringClearing(&owned, observer), "secret");
  EXPECT_TRUE(owned.empty());
  EXPECT_EQ(ownedBufferToStringClearing(nullptr, observer), "");
  // The null call adds no entry: the observer sees only buffers that exist, with their contents
  // from before the wipe.
  EXPECT_EQ(seen, (std::vector<std::string>{"0123456789", "abc", "secret"}));
}

}  // namespace
}  // namespace kestrune::knowledge::capture
