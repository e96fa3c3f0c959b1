// Scaling a 4000 x 3000 photo for a vision model beside stb decoding the same bytes
// alone: what compressForVision adds to the decode (resampling and encoding) must stay
// of the same order, in time and in peak memory. Peak memory is the rise of the
// resident high-water mark over the run, which the kernel lets us reset.
#include <benchmark/benchmark.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "control/imagecompress.h"

namespace {

using namespace kestrune;

void Append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// A photo-like image: smooth gradients with some texture, so neither codec has it easy.
const std::string& Photo(bool png) {
  static const std::array<std::string, 2> bytes = [] {
    constexpr int w = 4000, h = 3000;
    std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
          px[(static_cast<size_t>(y) * w + x) * 3 + c] =
              static_cast<unsigned char>((x / 16 + y / 12 + c * 40 + ((x * 7 + y * 13) % 5)) & 0xff);
    std::string jpeg, png_bytes;
    stbi_write_jpg_to_func(Append, &jpeg, w, h, 3, px.data(), 90);
    stbi_write_png_to_func(Append, &png_bytes, w, h, 3, px.data(), w * 3);
    return std::array<std::string, 2>{jpeg, png_bytes};
  }();
  return bytes[png ? 1 : 0];
}

int64_t StatusKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
  }
  return 0;
}

// Resets the high-water mark so that the counter shows this benchmark's own peak.
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void ReportPeak(benchmark::State& state, int64_t before_kib) {
  state.counters["peak_MiB"] = static_cast<double>(StatusKiB("VmHWM:") - before_kib) / 1024.0;
}

void BM_CompressForVision(benchmark::State& state) {
  bool png = state.range(0) == 1;
  const std::string& bytes = Photo(png);
  std::string mime = png ? "image/png" : "image/jpeg";
  ResetPeak();
  int64_t before = StatusKiB("VmRSS:");
  for (auto _ : state) {
    control::VisionImage out = control::compressForVision(bytes, mime);
    benchmark::DoNotOptimize(out.bytes.data());
  }
  ReportPeak(state, before);
  state.SetLabel(png ? "png" : "jpeg");
}
BENCHMARK(BM_CompressForVision)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DecodeAlone(benchmark::State& state) {
  bool png = state.range(0) == 1;
  const std::string& bytes = Photo(png);
  ResetPeak();
  int64_t before = StatusKiB("VmRSS:");
  for (auto _ : state) {
    int w = 0, h = 0, comp = 0;
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              static_cast<int>(bytes.size()), &w, &h, &comp, 4);
    benchmark::DoNotOptimize(px);
    stbi_image_free(px);
  }
  ReportPeak(state, before);
  state.SetLabel(png ? "png" : "jpeg");
}
BENCHMARK(BM_DecodeAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
