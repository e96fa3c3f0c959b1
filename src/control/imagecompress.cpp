// Scaling for vision through stb (GIF, PNG, JPEG; resampling; PNG and JPEG encoding)
// and libwebp (WebP, which stb cannot read).
#include "control/imagecompress.h"

#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
#include <webp/decode.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace kestrune::control {
namespace {

using detail::ImageDims;

constexpr int kJPEGQuality = 85;

// RGBA pixels, freed by the library that made them.
struct Decoded {
  // The deleter travels with the pointer, since stb and libwebp each free their own buffers;
  // std::free is only a placeholder, as a null pointer is never passed to it.
  std::unique_ptr<unsigned char, void (*)(void*)> rgba{nullptr, std::free};
  ImageDims dims;
};

const unsigned char* Data(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

std::optional<ImageDims> HeaderDims(std::string_view bytes, bool webp) {
  // stb takes the length as an int, so a longer input would be cut by the cast. Decode makes the
  // same cast without a check and relies on this one having run first.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  ImageDims d;
  if (webp) {
    if (!WebPGetInfo(Data(bytes), bytes.size(), &d.width, &d.height)) return std::nullopt;
    return d;
  }
  int comp = 0;
  if (!stbi_info_from_memory(Data(bytes), static_cast<int>(bytes.size()), &d.width, &d.height, &comp))
    return std::nullopt;
  return d;
}

std::optional<Decoded> Decode(std::string_view bytes, bool webp) {
  // Counted before the attempt, so a decode that fails is counted too.
  ++detail::visionDecodeCount();
  Decoded out;
  if (webp) {
    unsigned char* px = WebPDecodeRGBA(Data(bytes), bytes.size(), &out.dims.width, &out.dims.height);
    if (px == nullptr) return std::nullopt;
    out.rgba = {px, [](void* p) { WebPFree(p); }};
    return out;
  }
  // The final 4 makes stb deliver RGBA whatever the source holds; comp only receives the source's
  // own channel count.
  int comp = 0;
  // A GIF gives its first frame.
  unsigned char* px = stbi_load_from_memory(Data(bytes), static_cast<int>(bytes.size()), &out.dims.width,
                                            &out.dims.height, &comp, 4);
  if (px == nullptr) return std::nullopt;
  out.rgba = {px, stbi_image_free};
  return out;
}

std::optional<std::vector<unsigned char>> Resample(const Decoded& src, ImageDims to) {
  std::vector<unsigned char> out(static_cast<size_t>(to.width) * to.height * 4);
  // Four channels with alpha at index 3 and no flags: stb weights colour by alpha while filtering,
  // so hidden colour in transparent pixels does not bleed into visible edges.
  int ok = stbir_resize_uint8_generic(
      src.rgba.get(), src.dims.width, src.dims.height, src.dims.width * 4, out.data(), to.width, to.height,
      to.width * 4, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) return std::nullopt;
  return out;
}

// stb may hand over the output in several pieces, so each is added to the string behind ctx.
void Append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// JPEG has no alpha: what is transparent is shown over black, as the canvas the
// image was drawn on holds premultiplied colour.
void OverBlack(std::vector<unsigned char>& rgba) {
  // Adding 127 before dividing by 255 rounds to nearest: colour 200 at alpha 128 gives 25727 / 255
  // = 100. Alpha itself is left as it was, since the JPEG writer ignores it.
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    unsigned a = rgba[i + 3];
    if (a == 255) continue;
    for (size_t c = 0; c < 3; ++c) rgba[i + c] = static_cast<unsigned char>((rgba[i + c] * a + 127) / 255);
  }
}

// The JPEG path changes the caller's pixels in place, so they must not be reused as the unblended
// image.
std::optional<std::string> Encode(std::vector<unsigned char>& rgba, ImageDims d, bool png) {
  std::string out;
  int ok = 0;
  if (png) {
    ok = stbi_write_png_to_func(Append, &out, d.width, d.height, 4, rgba.data(), d.width * 4);
  } else {
    OverBlack(rgba);
    ok = stbi_write_jpg_to_func(Append, &out, d.width, d.height, 4, rgba.data(), kJPEGQuality);
  }
  if (!ok || out.empty()) return std::nullopt;
  return out;
}

}  // namespace

namespace detail {

std::atomic<int64_t>& visionDecodeCount() {
  static std::atomic<int64_t> count{0};
  return count;
}

// Both sides must be above zero, as the longer one is the divisor. The shorter side is rounded
// down: 4000x3000 gives 3000 * 1568 / 4000 = 1176, while 1600x1 gives 0 and is raised to 1.
ImageDims scaledDims(ImageDims s) {
  ImageDims d;
  if (s.width < s.height) {
    d.height = kVisionMaxSide;
    d.width = static_cast<int>(static_cast<int64_t>(s.width) * kVisionMaxSide / s.height);
  } else {
    d.width = kVisionMaxSide;
    d.height = static_cast<int>(static_cast<int64_t>(s.height) * kVisionMaxSide / s.width);
  }
  if (d.width == 0) d.width = 1;
  if (d.height == 0) d.height = 1;
  return d;
}

}  // namespace detail

VisionImage compressForVision(std::string_view bytes, std::string_view mime) {
  auto unchanged = [&] { return VisionImage{std::string(bytes), std::string(mime)}; };
  bool webp = mime == "image/webp";
  bool png_out = mime == "image/png" || mime == "image/gif";
  // The type is matched exactly, case included, so "IMAGE/PNG" is passed through.
  if (!webp && !png_out && mime != "image/jpeg") return unchanged();
  auto dims = HeaderDims(bytes, webp);
  if (!dims || dims->width <= 0 || dims->height <= 0) return unchanged();
  // The product is taken in 64 bits and checked before any pixel is decoded: 10000x10000 is 100
  // million and goes back as given.
  if (static_cast<int64_t>(dims->width) * dims->height > kVisionMaxPixels) return unchanged();
  if (dims->width <= kVisionMaxSide && dims->height <= kVisionMaxSide) return unchanged();
  auto decoded = Decode(bytes, webp);
  if (!decoded) return unchanged();
  ImageDims to = detail::scaledDims(decoded->dims);
  auto pixels = Resample(*decoded, to);
  if (!pixels) return unchanged();
  // Frees the full-size pixels before encoding starts; for 4000x3000 that is 48 million bytes.
  decoded.reset();
  auto encoded = Encode(*pixels, to, png_out);
  if (!encoded) return unchanged();
  return {std::move(*encoded), png_out ? "image/png" : "image/jpeg"};
}

}  // namespace kestrune::control
