// The settings record is read by every session and every settings page: the cost of
// the built-in record, of decoding a file that sets every key over it, and of one
// settings view's worth of accessor reads.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/accessors.h"
#include "config/config.h"
#include "config/decode.h"

namespace {

namespace config = kestrune::config;

std::string EveryKeyText() {
  std::ifstream in(KESTRUNE_CONFIG_TESTDATA "/every_key.toml", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void BM_Default(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(config::Default());
}
BENCHMARK(BM_Default);

void BM_DecodeEveryKeyOverDefault(benchmark::State& state) {
  const std::string text = EveryKeyText();
  for (auto _ : state) {
    config::Config cfg = config::Default();
    if (kestrune::Error err = config::DecodeTOML(text, cfg)) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeEveryKeyOverDefault);

void BM_SettingsViewReads(benchmark::State& state) {
  config::Config cfg = config::Default();
  (void)config::DecodeTOML(EveryKeyText(), cfg);
  for (auto _ : state) {
    benchmark::DoNotOptimize(config::DesktopAppearancePreferencesOf(cfg));
    benchmark::DoNotOptimize(config::DesktopStatusBarItems(cfg));
    benchmark::DoNotOptimize(config::DesktopRuntimeThemeStyle(cfg));
    benchmark::DoNotOptimize(config::DesktopDefaultToolApprovalMode(&cfg));
    benchmark::DoNotOptimize(config::NetworkProxySettings(cfg));
    benchmark::DoNotOptimize(config::ForbidReadRootsForRoot(cfg, "/w"));
    benchmark::DoNotOptimize(config::DisabledSkillNames(cfg));
  }
}
BENCHMARK(BM_SettingsViewReads);

}  // namespace
