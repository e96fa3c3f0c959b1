#include "control/generated_images.h"

#include <gtest/gtest.h>

#include <string>

#include "control/attachments.h"
#include "fileutil/test_util.h"

namespace kestrune::control {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ListNames;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, 'p');

// A blank root is no store at all, so the turn says storage is unavailable instead of
// writing into the process's current directory.
TEST(GeneratedImageStore, ABlankRootHasNone) {
  EXPECT_FALSE(GeneratedImageStoreInRoot(""));
  EXPECT_FALSE(GeneratedImageStoreInRoot(" \t"));
}

// What the model sent chooses neither the name nor the place, and nothing beyond the
// image bound or the supported types is kept.
TEST(GeneratedImageStore, KeepsOnlyBoundedImagesUnderItsOwnNames) {
  TempDir root;
  auto store = GeneratedImageStoreInRoot(root.path());
  ASSERT_TRUE(store);
  struct Case {
    const char* name;
    std::string media_type;
    std::string bytes;
    std::string want;  // the error, or the extension of the stored file
  } cases[] = {
      {"a PNG", "image/png", kPNG, ".png"},
      {"a PNG declared as JPEG keeps its own type", "image/jpeg", kPNG, ".png"},
      {"exactly the bound", "image/png", kPNG + std::string((10 << 20) - kPNG.size(), '\0'), ".png"},
      {"one byte over the bound", "image/png", kPNG + std::string((10 << 20) + 1 - kPNG.size(), '\0'),
       "pasted image must be between 1 byte and 10 MB"},
      {"text", "image/png", "<svg><script>alert(1)</script></svg>", "pasted data is not a supported image"},
      {"a type that reads like a path", "../../x/evil.svg", kPNG, "unsupported image type: ../../x/evil.svg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before =
        Exists(root.Join(".kestrune/attachments")) ? ListNames(root.Join(".kestrune/attachments")).size() : 0;
    auto ref = store(c.media_type, c.bytes);
    size_t after =
        Exists(root.Join(".kestrune/attachments")) ? ListNames(root.Join(".kestrune/attachments")).size() : 0;
    if (!c.want.starts_with(".")) {
      ASSERT_FALSE(ref);
      EXPECT_EQ(ref.error().Text(), c.want);
      EXPECT_EQ(after, before) << "a refused image left a file";
      continue;
    }
    ASSERT_TRUE(ref) << ref.error().Text();
    EXPECT_TRUE(ref->starts_with(".kestrune/attachments/clipboard-")) << *ref;
    EXPECT_TRUE(ref->ends_with(c.want)) << *ref;
    EXPECT_EQ(ReadFileOrDie(root.Join(*ref)), c.bytes);
    EXPECT_EQ(after, before + 1);
  }
}

}  // namespace
}  // namespace kestrune::control
