/*
 * Checks the media token store and the two helpers that turn a path into a media kind and a token
 * into an address. The store tests register entries built by one helper and read them back through
 * Get, and two of them use a fake clock so that time moves only when the test moves it. The
 * remaining tests run tables of inputs and wanted results.
 */
#include "desktop/settings/media_tokens.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrune::desktop {
namespace {

// The two empty braces are the creation and expiry times, which Create sets itself.
MediaTokenEntry Entry(std::string path) {
  return {std::move(path), "a.png", "image/png", "image", 3, Time::Unix(1000), {}, {}};
}

TEST(MediaTokens, BeyondTheLimitTheOldestGoesFirst) {
  FakeClock clock;
  MediaTokenStore store(clock);
  std::vector<std::string> tokens;
  // The loop runs to the limit inclusive, so it registers 257 files numbered 0 to 256 and pushes
  // out exactly one, number 0. The clock stands still, so expiry plays no part.
  for (size_t i = 0; i <= kMediaTokenLimit; ++i)
    tokens.push_back(store.Create(Entry("/w/" + std::to_string(i))));
  EXPECT_FALSE(store.Get(tokens[0]));
  ASSERT_TRUE(store.Get(tokens[1]));
  EXPECT_EQ(store.Get(tokens.back())->abs_path, "/w/256");
  EXPECT_EQ(store.Size(), kMediaTokenLimit);
}

TEST(MediaTokens, ExpiredTokenIsAbsentAndItsEntryGoneAtOnce) {
  FakeClock clock;
  MediaTokenStore store(clock);
  std::string token = store.Create(Entry("/w/a.png"));
  clock.Advance(std::chrono::seconds(599));
  ASSERT_TRUE(store.Get(token)) << "usable again until it expires";
  EXPECT_EQ(store.Get(token)->expires_at, store.Get(token)->created_at.Add(kMediaTokenLifetime));
  // 599 s is still inside the 600 s lifetime; two more make 601 s, just past it.
  clock.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(store.Get(token));
  // The count is read after the failed Get, because that lookup is what drops the entry.
  EXPECT_EQ(store.Size(), 0u);
}

TEST(MediaTokens, SameFileTwiceGivesTwoLiveRandomTokens) {
  MediaTokenStore store;
  std::string a = store.Create(Entry("/w/a.png")), b = store.Create(Entry("/w/a.png"));
  EXPECT_NE(a, b);
  for (const std::string& t : {a, b}) {
    EXPECT_TRUE(store.Get(t));
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
}

TEST(MediaTokens, PreviewKindsByExtension) {
  // The extension is that of the last path element: a dot in a directory name does not count, nor
  // does a bare "png" without a dot.
  struct Case {
    std::string_view path, kind, mime;
  } cases[] = {{"/w/photo.JPG", "image", "image/jpeg"},
               {"/w/a.jpeg", "image", "image/jpeg"},
               {"/w/x.Svg", "image", "image/svg+xml"},
               {"/w/doc.PDF", "pdf", "application/pdf"},
               {"/w/b.bmp", "image", "image/bmp"},
               {"/w/c.webp", "image", "image/webp"},
               {"/w/pack.tar.gz", "", ""},
               {"/w/png", "", ""},
               {"/w.png/readme", "", ""},
               {"/w/a.txt", "", ""}};
  for (const auto& c : cases) {
    MediaKind got = PreviewMediaKind(c.path);
    EXPECT_EQ(got.kind, c.kind) << c.path;
    EXPECT_EQ(got.mime, c.mime) << c.path;
  }
}

TEST(MediaTokens, URLEscapesTheNameAsOneSegment) {
  struct Case {
    // The percent sign is itself escaped, and a non-ASCII character becomes one escape for each of
    // its UTF-8 bytes, three for the one here.
    std::string_view name, want;
  } cases[] = {{"My Logo.PNG", "My%20Logo.PNG"},
               {"a/b?.png", "a%2Fb%3F.png"},
               {"图.png", "%E5%9B%BE.png"},
               {"x+y=z@1:2$&.png", "x+y=z@1:2$&.png"},
               {"50%.png", "50%25.png"}};
  for (const auto& c : cases)
    EXPECT_EQ(WorkspaceMediaURL("t0k", c.name), "/__kestrune_workspace_media/t0k/" + std::string(c.want));
}

}  // namespace
}  // namespace kestrune::desktop
