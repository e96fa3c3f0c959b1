/*
 * Runs UpdateCache against a real temporary directory and checks the files it leaves, the text of
 * its errors and when a stored package counts as reusable. The fixture supplies one small package,
 * its asset entry and a fixed clock. Tests that need another channel or platform build a second
 * cache over the same root, so both work on the same metadata file. The last test needs no cache
 * and checks how a package's file name is derived from its address.
 */
#include "desktop/update/cache.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/json.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop::update {
namespace {

using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

// The order of the members matters: asset_ is computed from bytes_ and url_, and cache_ is built
// from dir_ and holds a reference to clock_, so each must come after what it uses.
class CacheTest : public ::testing::Test {
 protected:
  const std::string bytes_ = "package bytes";
  const std::string url_ = "https://h/downloads/kestrune/releases/v1.4.0/Kestrune-linux.tar.gz";
  updatecontract::Asset asset_{url_, url_ + ".minisig", static_cast<int64_t>(bytes_.size()),
                               Sha256Hex(bytes_)};
  fileutil::testing::TempDir dir_;
  // One hour ahead of UTC and with a fraction of a second, so the expected 02:04:05Z shows both
  // the conversion to UTC and the dropped 678 ms.
  FakeClock clock_{Time::Date(2025, 1, 2, 3, 4, 5, 678000000, 3600)};
  UpdateCache cache_{dir_.path(), "preview", "linux-amd64", clock_};
};

TEST_F(CacheTest, SavesThePackageAndItsMetadata) {
  auto saved = cache_.Save("1.4", asset_, bytes_);
  ASSERT_TRUE(saved) << saved.error().Text();
  const std::string updates = dir_.Join("updates");
  EXPECT_EQ(saved->path, updates + "/Kestrune-linux.tar.gz");
  EXPECT_EQ(ReadFileOrDie(saved->path), bytes_);
  EXPECT_EQ(ModeOf(saved->path), 0600);
  EXPECT_EQ(ModeOf(updates), 0700);
  EXPECT_EQ(ModeOf(updates + "/downloaded.json"), 0600);
  // Compared as exact text, which fixes key order, indentation and the final newline as well as
  // the values. Size 13 is the length of "package bytes".
  EXPECT_EQ(ReadFileOrDie(updates + "/downloaded.json"),
            "{\n  \"version\": \"1.4\",\n  \"channel\": \"preview\",\n  \"platform\": \"linux-amd64\",\n"
            "  \"path\": \"" +
                saved->path + "\",\n  \"size\": 13,\n  \"sha256\": \"" + asset_.sha256 +
                "\",\n  \"downloadedAt\": \"2025-01-02T02:04:05Z\"\n}\n");
  auto loaded = cache_.Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->downloaded_at, "2025-01-02T02:04:05Z");
}

TEST_F(CacheTest, ADigestMismatchWritesNothing) {
  updatecontract::Asset wrong = asset_;
  wrong.sha256 = Sha256Hex("other");
  auto saved = cache_.Save("1.4", wrong, bytes_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "update: sha256 mismatch: got " + asset_.sha256 + " want " + wrong.sha256);
  // Not even the "updates" directory may appear, so the digest has to be checked before Dir() is
  // called.
  EXPECT_TRUE(fileutil::testing::ListNames(dir_.path()).empty());
}

TEST_F(CacheTest, ReuseNeedsTheVeryPackageIntact) {
  ASSERT_TRUE(cache_.Save("1.4", asset_, bytes_));
  updatecontract::Asset upper = asset_;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(cache_.Matches("1.4", asset_));
  EXPECT_TRUE(cache_.Matches("1.4", upper));
  updatecontract::Asset bigger = asset_;
  // The digest still agrees here, so the refusal must come from comparing the size.
  bigger.size++;
  EXPECT_FALSE(cache_.Matches("v1.4.0", asset_)) << "the version text as written";
  EXPECT_FALSE(cache_.Matches("1.4", bigger));
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_FALSE((UpdateCache{dir_.path(), "canary", "linux-amd64", clock_}.Matches("1.4", asset_)));
  EXPECT_FALSE((UpdateCache{dir_.path(), "preview", "linux-arm64", clock_}.Matches("1.4", asset_)));

  std::string changed = bytes_;
  // Flipping one bit leaves the length at 13, so a size check cannot notice the change and the
  // digest has to.
  changed[3] ^= 1;
  WriteFileOrDie(dir_.Join("updates/Kestrune-linux.tar.gz"), changed, 0600);
  EXPECT_FALSE(cache_.Matches("1.4", asset_));
  auto read = cache_.ReadVerified();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Text().starts_with("update: sha256 mismatch: got ")) << read.error().Text();
}

TEST_F(CacheTest, VerifiedReadIsForThisChannelAndPlatform) {
  // Each Save under this root replaces the same downloaded.json, so what cache_ reads next is
  // whatever the last writer recorded.
  ASSERT_TRUE((UpdateCache{dir_.path(), "canary", "linux-amd64", clock_}.Save("1.4", asset_, bytes_)));
  EXPECT_EQ(cache_.ReadVerified().error().Text(),
            "update: cached update is for canary channel, current channel is preview");
  // The channel now agrees, which lets the platform comparison decide the answer.
  ASSERT_TRUE((UpdateCache{dir_.path(), "preview", "linux-arm64", clock_}.Save("1.4", asset_, bytes_)));
  EXPECT_EQ(cache_.ReadVerified().error().Text(),
            "update: cached update is for linux-arm64, current platform is linux-amd64");
  ASSERT_TRUE(cache_.Save("1.4", asset_, bytes_));
  auto read = cache_.ReadVerified();
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->bytes, bytes_);
}

TEST_F(CacheTest, IncompleteOrMissingMetadata) {
  EXPECT_TRUE(cache_.Load().error().Text().find("no such file or directory") != std::string::npos)
      << cache_.Load().error().Text();
  // Called for its side effect: it makes the "updates" directory that the write below needs.
  ASSERT_TRUE(cache_.Dir());
  // Valid JSON without path, size, sha256 and downloadedAt, so the failure comes from the
  // completeness check and not from the parser.
  WriteFileOrDie(dir_.Join("updates/downloaded.json"),
                 R"({"version":"1","channel":"preview","platform":"p"})", 0600);
  EXPECT_EQ(cache_.Load().error().Text(), "update: cached metadata is incomplete");
  EXPECT_FALSE(cache_.Matches("1", asset_));
  EXPECT_EQ((UpdateCache{"", "preview", "linux-amd64"}.Save("1", asset_, bytes_).error().Text()),
            "Kestrune cache directory is unavailable");
}

TEST(AssetFileName, LastPathElementOrAFallback) {
  // The version below is "v1.4 rc/x:y"; its space, slash and colon each become a hyphen, so it
  // cannot add a directory level to the name.
  const std::string fallback = "Kestrune-v1.4-rc-x-y-linux-amd64.update";
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/downloads/kestrune/releases/v1/K.tar.gz", "K.tar.gz"},
      {"https://h", fallback},
      {"https://h/", fallback},
      {"https://h/a/..", fallback},
      {"not a url", fallback},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(AssetFileName({url, "", 0, ""}, "v1.4 rc/x:y", "linux-amd64"), want) << url;
  }
}

}  // namespace
}  // namespace kestrune::desktop::update
