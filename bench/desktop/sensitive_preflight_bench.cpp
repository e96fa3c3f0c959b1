// The gate every submission passes, on clean prompts of 1 KiB, 1 MiB and 4 MiB,
// beside the classifier alone on the same bytes (for 4 MiB: four calls on 1 MiB
// pieces). Clean text is the common case, so the gate should cost little more than
// the classifier it runs: at most 1.1 times at 1 KiB and 1 MiB, 1.3 times at 4 MiB,
// where the overlapping windows read some bytes twice.
#include <benchmark/benchmark.h>

#include <string>

#include "desktop/app/app.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "event/event.h"
#include "knowledge/vault/sensitive_classifier.h"

namespace kestrune::desktop {
namespace {

std::string CleanPrompt(size_t size) {
  const std::string line = "Please refactor the parser so that each rule lives in its own small function, thanks.\n";
  std::string out;
  while (out.size() < size) out += line;
  out.resize(size);
  return out;
}

void BM_SensitiveGate(benchmark::State& state) {
  App app;
  const std::string text = CleanPrompt(size_t(state.range(0)));
  for (auto _ : state) {
    Error err = app.knowledge()
                    ->protected_knowledge()
                    .sensitive_submissions()
                    .RequireSensitiveSubmissionAuthorization("tab", text, "");
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_SensitiveGate)->Arg(1 << 10)->Arg(1 << 20)->Arg(4 << 20);

void BM_ClassifierAlone(benchmark::State& state) {
  const std::string text = CleanPrompt(size_t(state.range(0)));
  const size_t piece = std::min(text.size(), knowledge::kMaxClassifiedTextBytes);
  for (auto _ : state) {
    for (size_t at = 0; at < text.size(); at += piece)
      benchmark::DoNotOptimize(knowledge::vault::ClassifySensitiveText(std::string_view(text).substr(at, piece)));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ClassifierAlone)->Arg(1 << 10)->Arg(1 << 20)->Arg(4 << 20);

}  // namespace
}  // namespace kestrune::desktop
