// Marshal of a transcript-sized document (about 1 MB) beside nlohmann's own dump,
// which escapes less and formats floats differently but sets the pace to match.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "base/json.h"

namespace kestrune {
namespace {

// glibc hands blocks of this size out as fresh mappings and trims them back after
// each free, unless earlier frees have raised its thresholds: without this, whichever
// benchmark runs first pays page faults the later ones do not, and the comparison
// measures the order of the runs instead of the encoders.
const bool kSteadyMalloc = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();

Json Transcript() {
  static const char* const kTexts[] = {
      "Please refactor the parser so that <script> tags & entities are handled.",
      "Sure, here is the plan:\n1. Tokenise the input\n2. Build the tree\n\t- keep \"quotes\"",
      "代码已经更新，请检查 `src/parser.cpp` 中的改动。测试全部通过 ✅",
      "Ünïcödé text with emoji 😀🚀 and a line separator \u2028 in the middle.",
  };
  Json messages = Json::array();
  size_t bytes = 0;
  for (int i = 0; bytes < (1 << 20); ++i) {
    Json m;
    m["role"] = i % 2 == 0 ? "user" : "assistant";
    std::string content;
    for (int k = 0; k < 4; ++k) content += kTexts[(i + k) % 4];
    bytes += content.size();
    m["content"] = content;
    Json calls = Json::array();
    if (i % 3 == 1) {
      calls.push_back(
          {{"id", "call_" + std::to_string(i)},
           {"type", "function"},
           {"function", {{"name", "read_file"}, {"arguments", R"({"path":"src/a.cpp","limit":200})"}}}});
      bytes += 120;
    }
    m["tool_calls"] = calls;
    m["tokens"] = i * 17;
    m["cost"] = 0.000125 * i;
    messages.push_back(std::move(m));
  }
  return Json{{"version", 3}, {"messages", std::move(messages)}};
}

// Encodes the transcript once per iteration with encode, counting the bytes written.
template <class Encode>
void EncodeLoop(benchmark::State& state, Encode encode) {
  const Json doc = Transcript();
  size_t size = 0;
  for (auto _ : state) {
    std::string out = encode(doc);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Marshal(benchmark::State& state) {
  EncodeLoop(state, [](const Json& doc) { return *Marshal(doc); });
}
BENCHMARK(BM_Marshal);

void BM_MarshalNoHTMLEscape(benchmark::State& state) {
  EncodeLoop(state, [](const Json& doc) { return *Marshal(doc, {.escape_html = false}); });
}
BENCHMARK(BM_MarshalNoHTMLEscape);

void BM_NlohmannDump(benchmark::State& state) {
  EncodeLoop(state, [](const Json& doc) { return doc.dump(); });
}
BENCHMARK(BM_NlohmannDump);

void BM_MarshalIndent(benchmark::State& state) {
  EncodeLoop(state, [](const Json& doc) { return *MarshalIndent(doc, "", "  "); });
}
BENCHMARK(BM_MarshalIndent);

void BM_NlohmannDumpIndent(benchmark::State& state) {
  EncodeLoop(state, [](const Json& doc) { return doc.dump(2); });
}
BENCHMARK(BM_NlohmannDumpIndent);

void BM_ParseJson(benchmark::State& state) {
  const std::string text = *Marshal(Transcript());
  for (auto _ : state) {
    auto doc = ParseJson(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJson);

}  // namespace
}  // namespace kestrune
