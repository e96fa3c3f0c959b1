// Reading one large answer from a language server: a 10 MB references result
// framed, read through the 4 KiB frame reader and decoded, beside a plain read of
// the same bytes in the same chunks, which is the floor.
#include <benchmark/benchmark.h>

#include <cstring>

#include "base/format.h"
#include "base/json.h"
#include "lsp/frame.h"
#include "lsp/protocol.h"

namespace kestrune::lsp {
namespace {

// Builds one large framed answer, keeps it in a function static and times taking it apart. Both
// benchmarks pull its bytes through memorySource, which advances a position owned by the caller,
// so a position of 0 starts a fresh read in each iteration. One passes them through the frame
// reader, the JSON parser and parseLocations, while the other only appends the chunks to a string.
const std::string& referencesFrame() {
  static const std::string frame = [] {
    std::string body = "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":[";
    for (int i = 0; body.size() < (10u << 20); ++i) {
      if (i > 0) body += ",";
      body += Sprintf(
          "{\"uri\":\"file:///home/user/project/src/module_%d/file_%d.ts\",\"range\":{\"start\":{\"line\":%d,"
          "\"character\":12},\"end\":{\"line\":%d,\"character\":24}}}",
          i % 97, i, i % 5000, i % 5000);
    }
    body += "]}";
    return EncodeFrame(body);
  }();
  return frame;
}

// The returned source holds references to data and pos, so both must outlive it. Once everything
// is read it returns 0, which the raw loop takes as the end: 10,000 bytes read in chunks of 4096
// come as 4096, 4096, 1808 and then 0.
FrameReader::Source memorySource(const std::string& data, size_t& pos) {
  return [&data, &pos](char* buf, size_t n) -> Result<size_t> {
    const size_t take = std::min(n, data.size() - pos);
    std::memcpy(buf, data.data() + pos, take);
    pos += take;
    return take;
  };
}

void BM_ReadAndDecodeReferences(benchmark::State& state) {
  const std::string& frame = referencesFrame();
  for (auto _ : state) {
    size_t pos = 0;
    FrameReader in(memorySource(frame, pos));
    auto body = ReadFrame(in);
    auto msg = ParseJson(*body);
    auto locations = parseLocations((*msg)["result"]);
    benchmark::DoNotOptimize(locations.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ReadAndDecodeReferences)->Unit(benchmark::kMillisecond);

void BM_RawReadSameBytes(benchmark::State& state) {
  const std::string& frame = referencesFrame();
  for (auto _ : state) {
    size_t pos = 0;
    auto source = memorySource(frame, pos);
    std::string out;
    char buf[4096];
    for (;;) {
      size_t n = *source(buf, sizeof(buf));
      if (n == 0) break;
      out.append(buf, n);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_RawReadSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::lsp
