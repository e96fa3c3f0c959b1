// Images made small enough for vision models: a side longer than 1568 pixels is
// scaled down before the image is sent. Scaling decides on the image header alone,
// so an image within the limit, or one too large to decode safely (a decompression
// bomb), is passed on untouched and never decoded.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::control {

inline constexpr int kVisionMaxSide = 1568;
inline constexpr int64_t kVisionMaxPixels = 50'000'000;

struct VisionImage {
  std::string bytes;
  std::string mime;
};

// GIF (its first frame) and PNG come back as PNG, JPEG and WebP as JPEG at quality
// 85; anything that cannot be scaled comes back as given. Never fails.
VisionImage compressForVision(std::string_view bytes, std::string_view mime);

namespace detail {

struct ImageDims {
  int width = 0;
  int height = 0;
};
// The longest side becomes kVisionMaxSide; no side becomes 0.
ImageDims scaledDims(ImageDims source);
// How many images were decoded for scaling, so tests can tell that one was not.
std::atomic<int64_t>& visionDecodeCount();

}  // namespace detail
}  // namespace kestrune::control
