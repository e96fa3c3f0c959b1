// Encoding a stream of text deltas for the front end: the whole path (wire record,
// JSON value, Go-exact bytes) beside Marshal of the same payload alone.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "eventwire/wire.h"

namespace {

using kestrune::Json;

std::vector<kestrune::event::Event> TextDeltas() {
  // Deltas as models stream them: a few words each, some with markup and non-ASCII.
  const char* pieces[] = {
      "Sure",         ", here is",   " the <fix>",      " for `main.go`",    " — it handles",
      " the 空 case", "\n\n```go\n", "if err != nil {", "\n\treturn err\n}", "\n```\n"};
  std::vector<kestrune::event::Event> events;
  for (int i = 0; i < 64; ++i) {
    kestrune::event::Event e;
    e.kind = kestrune::event::Kind::kText;
    e.text = pieces[i % 10];
    events.push_back(std::move(e));
  }
  return events;
}

void BM_EncodeTextDeltas(benchmark::State& state) {
  const auto events = TextDeltas();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& e : events) {
      auto out = kestrune::Marshal(Json(kestrune::eventwire::ToWire(e)));
      bytes += out->size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeTextDeltas);

void BM_MarshalPayloadAlone(benchmark::State& state) {
  std::vector<Json> payloads;
  for (const auto& e : TextDeltas()) payloads.push_back(Json(kestrune::eventwire::ToWire(e)));
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& p : payloads) {
      auto out = kestrune::Marshal(p);
      bytes += out->size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * payloads.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MarshalPayloadAlone);

}  // namespace
