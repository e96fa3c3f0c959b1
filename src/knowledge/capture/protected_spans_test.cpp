/*
 * Tests the screening of text for secrets, from single spans up to the requests built for the
 * vault. Small cases use a classifier that returns preset spans, so each rule on confidence, order
 * and placement is tried alone; the others search for known tokens in real text. Long texts check
 * that windowing finds a key once, at its offset in the whole text, and that each copy reaches the
 * observer. The metadata tests then change a plain request field by field and compare the outcome.
 */
#include "knowledge/capture/protected_spans.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/strings.h"
#include "knowledge/capture/capture_test_world.h"

namespace kestrune::knowledge::capture {
namespace {

using testing::ClassifierToken;
using testing::kWorldSecret;
using testing::TokenClassifier;

// Ignores the text and returns the same spans on each call, so a test can report ranges that no
// real search would produce, such as one past the end.
SensitiveTextClassifier FixedSpans(std::vector<SensitiveSpan> spans) {
  return [spans = std::move(spans)](std::string_view) { return spans; };
}

// The defaults pass both the confidence and the category check, so a case only spells out the
// property it is about.
SensitiveSpan SpanOf(int64_t start, int64_t end, double confidence = 0.95, std::string category = "api_key") {
  return {std::move(category), start, end, confidence, "test"};
}

// Only the offsets, with equality, so that whole result lists can be compared in one expectation.
struct SpanRange {
  int64_t start, end;
  bool operator==(const SpanRange&) const = default;
};

std::vector<SpanRange> RangesOf(const std::vector<SensitiveSpan>& spans) {
  std::vector<SpanRange> out;
  for (const SensitiveSpan& s : spans) out.push_back({s.start, s.end});
  return out;
}

TEST(ProtectedSpans, AcceptsConfidentWellPlacedSpansAndRefusesTheRest) {
  // NaN compares false with every number, so it must end up on the dropped side and not fail the
  // call.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::string text;
    std::vector<SensitiveSpan> spans;
    bool ok;
    std::vector<SpanRange> want;
  };
  // Offsets count bytes: the accented letter fills bytes 0 and 1, so a span starting or ending at
  // 1 cuts it. Spans 0-4 and 4-8 touch and pass, while 0-5 and 4-8 share byte 4 and fail. The weak
  // span 2-1 passes as an empty result because confidence is filtered before ranges are checked.
  const std::vector<Case> cases = {
      {"0.9 kept", "abcdefgh", {SpanOf(0, 4, 0.9)}, true, {{0, 4}}},
      {"0.89 dropped", "abcdefgh", {SpanOf(0, 4, 0.89)}, true, {}},
      {"not a number dropped", "abcdefgh", {SpanOf(0, 4, nan)}, true, {}},
      {"touching spans", "abcdefgh", {SpanOf(0, 4), SpanOf(4, 8)}, true, {{0, 4}, {4, 8}}},
      {"one byte of overlap", "abcdefgh", {SpanOf(0, 5), SpanOf(4, 8)}, false, {}},
      {"start inside a character", "\xc3\xa9tude", {SpanOf(1, 3)}, false, {}},
      {"end inside a character", "\xc3\xa9tude", {SpanOf(0, 1)}, false, {}},
      {"span past the end", "abc", {SpanOf(0, 4)}, false, {}},
      {"empty span", "abc", {SpanOf(1, 1)}, false, {}},
      {"unknown category", "abcdefgh", {SpanOf(0, 4, 0.95, "email")}, false, {}},
      {"invalid UTF-8", "ab\xff", {}, false, {}},
      {"weak malformed span ignored", "abc", {SpanOf(2, 1, 0.5)}, true, {}},
      {"sorted by start then end",
       "abcdefghij",
       {SpanOf(6, 8), SpanOf(0, 2), SpanOf(3, 5)},
       true,
       {{0, 2}, {3, 5}, {6, 8}}},
  };
  for (const Case& c : cases) {
    auto got = highConfidenceProtectedSpans(c.text, FixedSpans(c.spans));
    if (!c.ok) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Is(kErrInvalidProtectedRequest)) << c.name << ": " << got.error().Text();
      // A refused case has no value to compare; the error means that no partial list came back.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(RangesOf(*got), c.want) << c.name;
  }
}

TEST(ProtectedSpans, WithoutAClassifierNothingPassesAsScreened) {
  auto got = highConfidenceProtectedSpans("plain text", nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrProtectedVaultUnavailable));
  // Building the detector without a classifier succeeds; the refusal shows only when it is called.
  auto detector = protectedSpanDetector(nullptr);
  EXPECT_FALSE(detector("plain text", nullptr).has_value());
}

// Counts the classifier's calls and the largest text it was handed.
struct CountingClassifier {
  SensitiveTextClassifier inner;
  int calls = 0;
  size_t largest = 0;
  // The returned function points back at this object, which must outlive it and must not be moved
  // while it is in use.
  SensitiveTextClassifier Fn() {
    return [this](std::string_view text) {
      ++calls;
      largest = std::max(largest, text.size());
      return inner(text);
    };
  }
};

TEST(ProtectedSpans, LongTextsAreScreenedInOverlappingWindows) {
  const size_t mib = kMaxClassifiedTextBytes;
  // Three times the limit, so the overlapping windows number more than three.
  std::string text(3 * mib, 'a');
  // Two-byte characters throughout, so window edges must move onto boundaries.
  for (size_t i = 0; i + 1 < text.size(); i += 7) {
    text[i] = '\xc3';
    text[i + 1] = '\xa9';
  }
  // The second key starts close to the first window's limit and so falls in the overlap, where
  // both windows can see it. The other two lie past the first limit and near the end of the text.
  const std::vector<size_t> places = {mib + 100, mib - 10, 3 * mib - 100};
  for (size_t at : places) {
    // Keep the key on character boundaries: overwrite whole characters around it.
    size_t start = at;
    while ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // Replaces as many bytes as it inserts, so the text keeps its length and the other places stay
    // valid.
    text.replace(start, kWorldSecret.size(), kWorldSecret);
    size_t after = start + kWorldSecret.size();
    // If the key overwrote a lead byte, its continuation byte would be left alone and the text
    // would no longer be valid UTF-8. Turning it into a plain letter repairs that.
    while (after < text.size() && (static_cast<unsigned char>(text[after]) & 0xC0) == 0x80)
      text[after++] = 'a';
  }
  ASSERT_TRUE(strings::ValidUTF8(text));
  CountingClassifier counting{TokenClassifier({{kWorldSecret}})};
  auto got = highConfidenceProtectedSpans(text, counting.Fn());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The expected ranges come from searching the finished text, since the keys may have moved back
  // from their nominal places.
  std::vector<SpanRange> want;
  for (size_t at = text.find(kWorldSecret); at != std::string::npos; at = text.find(kWorldSecret, at + 1)) {
    want.push_back({static_cast<int64_t>(at), static_cast<int64_t>(at + kWorldSecret.size())});
  }
  // Guards the setup: if one key had overwritten another, the comparison below would prove less
  // than intended.
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(RangesOf(*got), want) << "each key found once, at its place in the whole text";
  EXPECT_LE(counting.largest, mib);
  // One call per window: no window is skipped or read twice.
  EXPECT_EQ(counting.calls, static_cast<int>(protectedScreenWindows(text).size()));
  std::vector<protectedWindow> windows = protectedScreenWindows(text);
  for (size_t i = 0; i < windows.size(); ++i) {
    EXPECT_LE(windows[i].end - windows[i].start, mib);
    // A start on a continuation byte would hand the classifier a broken character.
    EXPECT_TRUE(windows[i].start == 0 || (static_cast<unsigned char>(text[windows[i].start]) & 0xC0) != 0x80);
    if (i > 0) {
      EXPECT_LE(windows[i - 1].end - windows[i].start, kProtectedWindowOverlap);
      EXPECT_GT(windows[i - 1].end, windows[i].start) << "windows overlap";
    }
  }
  // Without this, the tail of the text could go unscreened while the other window checks still
  // held.
  EXPECT_EQ(windows.back().end, text.size());
}

TEST(ProtectedSpans, ATextOfExactlyTheClassifierLimitIsOneCall) {
  // The limit itself still counts as readable at once; one byte more would take the windowed path.
  std::string text(kMaxClassifiedTextBytes, 'x');
  text.replace(100, kWorldSecret.size(), kWorldSecret);
  CountingClassifier counting{TokenClassifier({{kWorldSecret}})};
  auto got = highConfidenceProtectedSpans(text, counting.Fn());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(counting.calls, 1);
  EXPECT_EQ(counting.largest, text.size());
  EXPECT_EQ(RangesOf(*got), (std::vector<SpanRange>{{100, 100 + static_cast<int64_t>(kWorldSecret.size())}}));
}

TEST(ProtectedSpans, TheLargestStorableTextIsScreenedAndEveryCopyWiped) {
  std::string text(kMaxObjectBytes, 'x');
  // Far beyond the first window, so a wrong shift from window offsets to text offsets would show
  // in the reported start.
  const size_t at = 40 * kMaxClassifiedTextBytes + 123;
  text.replace(at, kWorldSecret.size(), kWorldSecret);
  size_t seen_bytes = 0;
  int seen_buffers = 0;
  size_t secrets_seen = 0;
  // The observer gets the bytes before they are cleared, which is why it can still find the key in
  // them.
  ByteClearObserver observer = [&](std::string_view b) {
    ++seen_buffers;
    seen_bytes += b.size();
    if (b.find(kWorldSecret) != std::string_view::npos) ++secrets_seen;
  };
  auto got = highConfidenceProtectedSpansObserved(text, TokenClassifier({{kWorldSecret}}), observer);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].start, static_cast<int64_t>(at));
  std::vector<protectedWindow> windows = protectedScreenWindows(text);
  // Overlaps are counted once for each window holding them, so this sum is larger than the text.
  size_t window_bytes = 0;
  for (const protectedWindow& w : windows) window_bytes += w.end - w.start;
  EXPECT_EQ(seen_buffers, 1 + static_cast<int>(windows.size())) << "the whole copy and each window's";
  // Equal totals show that each buffer was handed over at its full length.
  EXPECT_EQ(seen_bytes, text.size() + window_bytes);
  EXPECT_EQ(secrets_seen, 2u) << "the whole copy and the one window holding the key";
}

TEST(ProtectedSpans, MetadataThatCouldCarryASecretIsRefused) {
  const SensitiveTextClassifier classify = TokenClassifier({{"TOPSECRET-TOKEN", 0.95}});
  // These letters are hexadecimal digits, so the three strings differ as hashes only in length. A
  // run must be exactly 64 digits long to count: 63 and 65 both pass.
  const std::string hash64(64, 'a');
  const std::string hash63(63, 'b');
  const std::string hash65(65, 'c');
  struct Case {
    const char* name;
    std::function<void(CaptureRequest&)> set;
    bool ok;
  };
  // The token sits between other words, so a field is refused for containing it, not just for
  // being equal to it.
  const std::string secret = "key TOPSECRET-TOKEN here";
  // Each refused case changes one field, which ties the refusal to that field. Content and message
  // bodies may hold the secret. A message id may be one hash with blanks around it, but the prefix
  // "m-" makes the same hash a refusal.
  const std::vector<Case> cases = {
      {"plain request", [](CaptureRequest&) {}, true},
      {"secret in content is not metadata", [&](CaptureRequest& r) { r.content = secret; }, true},
      {"source type", [&](CaptureRequest& r) { r.source_type = secret; }, false},
      {"title", [&](CaptureRequest& r) { r.title = secret; }, false},
      {"location", [&](CaptureRequest& r) { r.location = secret; }, false},
      {"workspace root", [&](CaptureRequest& r) { r.workspace_root = secret; }, false},
      {"session path", [&](CaptureRequest& r) { r.session_path = secret; }, false},
      {"message id", [&](CaptureRequest& r) { r.message_id = secret; }, false},
      {"role", [&](CaptureRequest& r) { r.role = secret; }, false},
      {"project", [&](CaptureRequest& r) { r.project_id = secret; }, false},
      {"mime", [&](CaptureRequest& r) { r.mime = secret; }, false},
      {"tag",
       [&](CaptureRequest& r) {
         // The secret is the second tag, so a check of the first one alone would not pass.
         r.tags = {"ok", secret};
       },
       false},
      {"conversation message id",
       [&](CaptureRequest& r) {
         r.messages = {{secret, "user", "hi"}};
       },
       false},
      {"conversation role",
       [&](CaptureRequest& r) {
         r.messages = {{"m1", secret, "hi"}};
       },
       false},
      {"secret in message content is not metadata",
       [&](CaptureRequest& r) {
         r.messages = {{"m1", "user", secret}};
       },
       true},
      {"anchor path",
       [&](CaptureRequest& r) {
         r.anchors = {{secret, 0, 1, 0}};
       },
       false},
      {"message id that is a hash", [&](CaptureRequest& r) { r.message_id = "  " + hash64 + " \t"; }, true},
      {"conversation message id that is a hash",
       [&](CaptureRequest& r) {
         r.messages = {{hash64, "user", "hi"}};
       },
       true},
      {"message id holding a hash and more", [&](CaptureRequest& r) { r.message_id = "m-" + hash64; }, false},
      {"title holding a hash", [&](CaptureRequest& r) { r.title = "see " + hash64 + "."; }, false},
      {"tag holding a hash", [&](CaptureRequest& r) { r.tags = {hash64}; }, false},
      {"role holding a hash", [&](CaptureRequest& r) { r.role = hash64; }, false},
      {"anchor path holding a hash",
       [&](CaptureRequest& r) {
         // A hash is found inside a longer path too, and anchor paths have no exception for
         // hashes.
         r.anchors = {{"a/" + hash64, 0, 1, 0}};
       },
       false},
      {"63 digits", [&](CaptureRequest& r) { r.title = hash63; }, true},
      {"65 digits", [&](CaptureRequest& r) { r.title = hash65; }, true},
  };
  for (const Case& c : cases) {
    // A fresh request for each case, so no change carries over to the next one.
    CaptureRequest r = testing::FileRequest("body");
    c.set(r);
    Error err = validateProtectedCaptureCanonicalMetadata(r, classify);
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_TRUE(err.Is(kErrInvalidProtectedRequest)) << c.name << ": " << err.Text();
    }
  }
}

TEST(ProtectedSpans, SaveRequestsCarryOnlyPublicMetadata) {
  const SensitiveTextClassifier classify = TokenClassifier({{"TOPSECRET-TOKEN", 0.95}, {kWorldSecret}});
  const std::string content = "a " + kWorldSecret + " b";
  // The key follows the two bytes "a ", hence the start at 2.
  const std::vector<SensitiveSpan> spans = {SpanOf(2, 2 + static_cast<int64_t>(kWorldSecret.size()))};
  struct Case {
    const char* name;
    std::string title;
    std::vector<std::string> tags;
    std::string project;
    std::string want_service;
    std::vector<std::string> want_tags;
    std::string want_project;
  };
  // Values are trimmed, and blank or flagged ones become empty. A dropped tag leaves no gap: the
  // flagged tag followed by "ok" gives just "ok".
  const std::vector<Case> cases = {
      {"public values trimmed", " Keys ", {" one ", "two"}, " p1 ", "Keys", {"one", "two"}, "p1"},
      {"blank tag left out", "Keys", {"one", "  ", ""}, "", "Keys", {"one"}, ""},
      {"blank title", "  ", {}, "", "", {}, ""},
      {"flagged title", "TOPSECRET-TOKEN", {"TOPSECRET-TOKEN", "ok"}, "TOPSECRET-TOKEN", "", {"ok"}, ""},
  };
  for (const Case& c : cases) {
    CaptureRequest r = testing::FileRequest(content, c.title);
    r.tags = c.tags;
    r.project_id = c.project;
    std::vector<SaveProtectedRequest> got = protectedCaptureSaveRequests(spans, content, r, classify);
    // Even with the title and project left out, the span still gets its request, so no secret is
    // lost over its metadata.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].category, "api_key") << c.name;
    EXPECT_EQ(got[0].service, c.want_service) << c.name;
    EXPECT_EQ(got[0].tags, c.want_tags) << c.name;
    EXPECT_EQ(got[0].project_id, c.want_project) << c.name;
    // The secret is cut from content exactly, without the letters and blanks around it.
    EXPECT_EQ(got[0].secret, kWorldSecret) << c.name;
    // These fields are not set when the requests are built and must keep their empty defaults.
    EXPECT_TRUE(got[0].account_alias.empty() && got[0].source_refs.empty() &&
                got[0].policy.local_mode.empty() && got[0].policy.model_send.empty())
        << c.name;
  }
}

}  // namespace
}  // namespace kestrune::knowledge::capture
