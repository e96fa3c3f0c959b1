#include "control/imagecompress.h"

#include <gtest/gtest.h>

#include <string>

#include "control/image_test_util.h"

namespace kestrune::control {
namespace {

using testing::InfoOf;

TEST(VisionScale, TargetSides) {
  struct Case {
    detail::ImageDims from, want;
  } cases[] = {{{4000, 3000}, {1568, 1176}}, {{3000, 4000}, {1176, 1568}}, {{1600, 1}, {1568, 1}},
               {{1, 1600}, {1, 1568}},       {{2000, 2000}, {1568, 1568}}, {{1569, 3}, {1568, 2}}};
  for (const auto& c : cases) {
    auto got = detail::scaledDims(c.from);
    EXPECT_EQ(got.width, c.want.width) << c.from.width << "x" << c.from.height;
    EXPECT_EQ(got.height, c.want.height) << c.from.width << "x" << c.from.height;
  }
}

// Large images come back smaller in the type that suits them; PNG and GIF stay
// lossless, JPEG and WebP become JPEG.
TEST(VisionScale, ScalesBySizeAndType) {
  struct Case {
    std::string name, bytes, mime;
    int w, h;
    std::string want_mime;
  } cases[] = {
      {"png", testing::PNG(4000, 3000), "image/png", 1568, 1176, "image/png"},
      {"jpeg", testing::JPEG(3000, 4000), "image/jpeg", 1176, 1568, "image/jpeg"},
      {"thin", testing::PNG(1600, 1), "image/png", 1568, 1, "image/png"},
      {"webp", testing::WebP(2000, 1000), "image/webp", 1568, 784, "image/jpeg"},
      {"gif", testing::GIF(2000, 100, {1, 2}), "image/gif", 1568, 78, "image/png"},
  };
  for (const auto& c : cases) {
    VisionImage got = compressForVision(c.bytes, c.mime);
    EXPECT_EQ(got.mime, c.want_mime) << c.name;
    auto info = InfoOf(got.bytes);
    EXPECT_EQ(info.w, c.w) << c.name;
    EXPECT_EQ(info.h, c.h) << c.name;
  }
}

TEST(VisionScale, FirstFrameOfAGIF) {
  VisionImage got = compressForVision(testing::GIF(1600, 20, {1, 2}), "image/gif");
  ASSERT_EQ(got.mime, "image/png");
  int w = 0, h = 0, comp = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(got.bytes.data()),
                                            static_cast<int>(got.bytes.size()), &w, &h, &comp, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(px[0], 255);  // red, the first frame's colour, not the second's green
  EXPECT_EQ(px[1], 0);
  stbi_image_free(px);
}

// What needs no scaling, and what must not be decoded, comes back byte for byte
// without the decoder running.
TEST(VisionScale, UnchangedWithoutDecoding) {
  struct Case {
    std::string name, bytes, mime;
  } cases[] = {
      {"side limit", testing::PNG(1568, 1568), "image/png"},
      {"bomb", testing::PNGHeaderOnly(10000, 10000), "image/png"},
      {"small jpeg", testing::JPEG(100, 50), "image/jpeg"},
      {"other type", testing::PNG(2000, 10), "image/bmp"},
      {"type case", testing::PNG(2000, 10), "IMAGE/PNG"},
      {"no header", "not an image", "image/png"},
  };
  for (const auto& c : cases) {
    int64_t before = detail::visionDecodeCount().load();
    VisionImage got = compressForVision(c.bytes, c.mime);
    EXPECT_EQ(got.bytes, c.bytes) << c.name;
    EXPECT_EQ(got.mime, c.mime) << c.name;
    EXPECT_EQ(detail::visionDecodeCount().load(), before) << c.name;
  }
  // A header that promises a scalable image over data that does not decode.
  std::string broken = testing::PNGHeaderOnly(2000, 2000);
  VisionImage got = compressForVision(broken, "image/png");
  EXPECT_EQ(got.bytes, broken);
  EXPECT_EQ(got.mime, "image/png");
}

}  // namespace
}  // namespace kestrune::control
