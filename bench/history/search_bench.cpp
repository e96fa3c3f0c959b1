// The history search over about 100 MB of transcripts (generated at start: 200
// sessions of 2,000 messages) beside ripgrep counting the same query in the same
// files, both in wall time. The search decodes and repairs every session, counts the
// tokens of every message and ranks them all with BM25, so it does more than rg's
// byte scan; the ratio shows what that costs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent/store/session_store_io.h"
#include "base/context.h"
#include "fileutil/strict_write.h"
#include "fileutil/test_util.h"
#include "history/searcher.h"
#include "proc/command.h"

namespace {

using namespace kestrune;

constexpr int kSessions = 200;
constexpr int kMessagesEach = 2000;

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    std::mt19937 rng(7);
    for (int i = 0; i < 5000; ++i) {
      std::string w;
      int n = 3 + static_cast<int>(rng() % 8);
      for (int j = 0; j < n; ++j) w += static_cast<char>('a' + rng() % 26);
      out.push_back(w);
    }
    return out;
  }();
  return words;
}

// The generated session directory, made once for every benchmark of the run.
class Corpus {
 public:
  Corpus() {
    std::mt19937 rng(42);
    const auto& words = vocabulary();
    for (int s = 0; s < kSessions; ++s) {
      agent::Messages messages;
      for (int m = 0; m < kMessagesEach; ++m) {
        provider::Message msg;
        msg.role = m % 2 == 0 ? "user" : "assistant";
        for (int w = 0; w < 40; ++w) {
          if (!msg.content.empty()) msg.content += ' ';
          msg.content += words[rng() % words.size()];
        }
        if (s == 17 && m == 301) msg.content += " flakytestzebra in the scheduler";
        messages.push_back(std::move(msg));
      }
      std::string data = *agent::encodeSessionMessages(messages);
      bytes_ += static_cast<int64_t>(data.size());
      // A corpus cut short by a full disk would measure a smaller search.
      if (Error err =
              fileutil::AtomicWriteFileStrict(dir_.Join("s" + std::to_string(s) + ".jsonl"), data, 0600)) {
        std::fprintf(stderr, "write corpus: %s\n", err.Text().c_str());
        std::abort();
      }
    }
  }
  const std::string& path() const { return dir_.path(); }
  int64_t bytes() const { return bytes_; }

 private:
  fileutil::testing::TempDir dir_;
  int64_t bytes_ = 0;
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_HistorySearch(benchmark::State& state) {
  auto searcher = history::NewSearcher(corpus().path(), "", "");
  for (auto _ : state) {
    auto hits = searcher.Search(Context::Background(), {.query = "flakytestzebra scheduler"});
    if (!hits || hits->empty()) return state.SkipWithError("no hits");
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * corpus().bytes());
}
BENCHMARK(BM_HistorySearch)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_RipgrepSameFiles(benchmark::State& state) {
  for (auto _ : state) {
    auto cmd = std::make_shared<proc::Command>(
        Context::Background(), "rg", std::vector<std::string>{"-c", "--", "flakytestzebra", corpus().path()});
    auto out = cmd->Output();
    if (out.err || out.output.empty()) return state.SkipWithError("rg failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * corpus().bytes());
}
BENCHMARK(BM_RipgrepSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
