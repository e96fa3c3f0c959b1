// Real image files for the attachment and vision tests, made with the same
// libraries the product reads them with, and a GIF writer (stb writes none).
#pragma once

#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/encode.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::control::testing {

inline std::vector<unsigned char> Gradient(int w, int h, int comp) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * comp);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < comp; ++c)
        px[(static_cast<size_t>(y) * w + x) * comp + c] =
            static_cast<unsigned char>(c == 3 ? 255 : (x + y * c) & 0xff);
  return px;
}

inline void AppendTo(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

inline std::string PNG(int w, int h) {
  std::string out;
  auto px = Gradient(w, h, 3);
  stbi_write_png_to_func(AppendTo, &out, w, h, 3, px.data(), w * 3);
  return out;
}

inline std::string JPEG(int w, int h) {
  std::string out;
  auto px = Gradient(w, h, 3);
  stbi_write_jpg_to_func(AppendTo, &out, w, h, 3, px.data(), 90);
  return out;
}

inline std::string WebP(int w, int h) {
  auto px = Gradient(w, h, 3);
  uint8_t* data = nullptr;
  size_t n = WebPEncodeRGB(px.data(), w, h, w * 3, 80, &data);
  std::string out(reinterpret_cast<const char*>(data), n);
  WebPFree(data);
  return out;
}

// A GIF of frames of one palette colour each (1 red, 2 green): 8-bit codes with a
// clear code often enough that the code width never grows, so no compression.
inline std::string GIF(int w, int h, const std::vector<unsigned char>& frame_colours) {
  auto u16 = [](std::string& s, int v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
  };
  std::string g = "GIF89a";
  u16(g, w);
  u16(g, h);
  g += "\xF6";
  g += std::string("\0\0", 2);
  for (int i = 0; i < 128; ++i) {
    g += static_cast<char>(i == 1 ? 255 : 0);
    g += static_cast<char>(i == 2 ? 255 : 0);
    g += '\0';
  }
  for (unsigned char colour : frame_colours) {
    g += "\x2C";
    u16(g, 0);
    u16(g, 0);
    u16(g, w);
    u16(g, h);
    g += '\0';
    g += '\x07';
    std::string codes;
    int64_t n = static_cast<int64_t>(w) * h;
    for (int64_t i = 0; i < n; ++i) {
      if (i % 100 == 0) codes += '\x80';
      codes += static_cast<char>(colour);
    }
    codes += '\x81';
    for (size_t off = 0; off < codes.size(); off += 255) {
      std::string block = codes.substr(off, 255);
      g += static_cast<char>(block.size());
      g += block;
    }
    g += '\0';
  }
  g += ';';
  return g;
}

// A PNG signature and header chunk of any size with nothing decodable behind it.
inline std::string PNGHeaderOnly(uint32_t w, uint32_t h) {
  auto be32 = [](std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  std::string p = "\x89PNG\r\n\x1a\n";
  be32(p, 13);
  p += "IHDR";
  be32(p, w);
  be32(p, h);
  p += std::string("\x08\x02\x00\x00\x00", 5);
  be32(p, 0);
  p += std::string(64, '\0');
  return p;
}

struct Info {
  int w = 0, h = 0;
};
inline Info InfoOf(const std::string& bytes) {
  Info i;
  int comp = 0;
  stbi_info_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                        &i.w, &i.h, &comp);
  return i;
}

}  // namespace kestrune::control::testing
