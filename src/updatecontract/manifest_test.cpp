/*
 * Feeds literal JSON to DecodeManifest and checks the platform choice, the rejected shapes, the
 * platform key and the retry delay.
 */
#include "updatecontract/manifest.h"

#include <gtest/gtest.h>

#include "updatecontract/retry.h"

namespace kestrune::updatecontract {
namespace {

TEST(Manifest, DecodesAndPicksThisPlatform) {
  // The running platform's key is spliced in, so the test passes on any architecture. The
  // upper-case key and "extra" exercise case folding and ignored members.
  const std::string doc = R"({"version":"v1.4.0","notes":"n","pub_date":"2026-12-01","DOWNLOAD_PAGE":"p",
    "extra":1,"platforms":{")" +
                          CurrentPlatform() +
                          R"(":{"url":"u","sig":"s","size":12,"sha256":"AB"},"other-os":{"url":"o"}}})";
  auto m = DecodeManifest(doc);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->version, "v1.4.0");
  EXPECT_EQ(m->download_page, "p");
  ASSERT_TRUE(m->Asset().has_value());
  EXPECT_EQ(m->Asset()->url, "u");
  EXPECT_EQ(m->Asset()->size, 12);
  EXPECT_EQ(m->Asset()->sha256, "AB");
  EXPECT_EQ(m->platforms.size(), 2u);
}

TEST(Manifest, WithoutThisPlatformHasNoAsset) {
  auto m = DecodeManifest(R"({"version":"v1","platforms":{"darwin-amd64":{"url":"u"}}})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Asset().has_value());
  // A manifest with no platforms member decodes successfully too; it just has nothing to offer.
  EXPECT_FALSE(DecodeManifest(R"({"version":"v1"})")->Asset().has_value());
}

TEST(Manifest, MalformedDocumentsFail) {
  // Covers text that does not parse, a document that is not an object, and wrong types at each
  // level: a number as version, an array as platforms, a fraction or a string as size.
  for (const char* bad :
       {"", "[]", "{", R"({"version":1})", R"({"platforms":[]})",
        R"({"platforms":{"linux-amd64":{"size":1.5}}})", R"({"platforms":{"linux-amd64":{"size":"12"}}})"}) {
    EXPECT_FALSE(DecodeManifest(bad).has_value()) << bad;
  }
}

TEST(Manifest, PlatformKeyIsOsAndArchitecture) {
  EXPECT_EQ(PlatformKey("darwin", "amd64"), "darwin-amd64");
  EXPECT_TRUE(CurrentPlatform().starts_with("linux-"));
#if defined(__x86_64__)
  EXPECT_EQ(CurrentPlatform(), "linux-amd64");
#endif
}

// The delay is the attempt number times 500 ms, counted from 1, so the third attempt gives 1500
// ms.
TEST(RetryDelay, GrowsByHalfASecondPerAttempt) {
  EXPECT_EQ(DefaultRetryDelay(1), std::chrono::milliseconds(500));
  EXPECT_EQ(DefaultRetryDelay(2), std::chrono::seconds(1));
  EXPECT_EQ(DefaultRetryDelay(3), std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace kestrune::updatecontract
