// Loading a ~20 MB transcript as a session beside simdjson alone reading and
// parsing the same file. The load also builds every message, takes the content
// digest, repairs the history and reads the sidecar's revision.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "agent/store/session_store.h"
#include "big_session.h"
#include "fileutil/test_util.h"

namespace {

using namespace kestrune;
using kestrune::fileutil::testing::TempDir;

// The benchmark's session file, saved once.
class SavedSession {
 public:
  SavedSession() { error_ = agent::Save(*bench::makeBigSession(), path_); }
  const std::string& path() const { return path_; }
  const Error& error() const { return error_; }

 private:
  TempDir dir_;
  std::string path_ = dir_.Join("s.jsonl");
  Error error_;
};

constexpr size_t kLines = bench::kBigMessages + 1;  // and the system prompt

void BM_LoadSession(benchmark::State& state) {
  SavedSession saved;
  if (saved.error()) return state.SkipWithError("save failed");
  for (auto _ : state) {
    auto session = agent::LoadSession(saved.path());
    if (!session || (*session)->StateVersion().messages != kLines) return state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_LoadSession)->Unit(benchmark::kMillisecond);

void BM_SimdjsonParseSameFile(benchmark::State& state) {
  SavedSession saved;
  if (saved.error()) return state.SkipWithError("save failed");
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::document_stream docs;
    if (parser.load_many(saved.path()).get(docs)) return state.SkipWithError("load failed");
    size_t n = 0;
    for (auto doc : docs) {
      if (doc.error()) return state.SkipWithError("parse failed");
      ++n;
    }
    if (n != kLines) return state.SkipWithError("wrong document count");
  }
}
BENCHMARK(BM_SimdjsonParseSameFile)->Unit(benchmark::kMillisecond);

}  // namespace
