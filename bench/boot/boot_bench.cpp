// Tabs are rebuilt on every settings change: the wall time of one Build of a
// workspace (no MCP server, environment probes left to their cache, so none run)
// and its Close, beside LoadForRoot of the same workspace alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/env.h"
#include "boot/build.h"
#include "config/load.h"
#include "control/controller.h"
#include "event/event.h"

namespace {

namespace fs = std::filesystem;

// A private home with a user configuration naming one provider, and a workspace.
struct Workspace {
  Workspace() {
    char tmpl[] = "/tmp/kestrune-boot-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir + "/config");
    fs::create_directories(dir + "/work");
    std::ofstream(dir + "/config/config.toml")
        << "default_model = \"loop/m\"\n[[providers]]\nname = \"loop\"\nkind = \"openai\"\n"
           "base_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m\"\napi_key_env = \"LOOP_KEY\"\n";
    std::ofstream(dir + "/work/kestrune.toml") << "[agent]\nmax_steps = 30\n";
  }
  ~Workspace() { fs::remove_all(dir); }
  std::string dir;
};

struct Env {
  explicit Env(const Workspace& w)
      : env({{"HOME", w.dir},
             {"KESTRUNE_HOME", w.dir + "/config"},
             {"KESTRUNE_STATE_HOME", w.dir + "/state"},
             {"KESTRUNE_CACHE_HOME", w.dir + "/cache"},
             {"TMPDIR", std::nullopt},
             {"LOOP_KEY", "sk-bench"}}) {}
  kestrune::ScopedEnv env;
};

void BM_Build(benchmark::State& state) {
  Workspace w;
  Env env(w);
  for (auto _ : state) {
    kestrune::boot::Options opts;
    opts.WorkspaceRoot = w.dir + "/work";
    opts.SessionDir = w.dir + "/sessions";
    auto built = kestrune::boot::Build(kestrune::Context::Background(), std::move(opts));
    if (!built) {
      state.SkipWithError(built.error().Text().c_str());
      break;
    }
    (*built)->Close();
  }
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_LoadForRootAlone(benchmark::State& state) {
  Workspace w;
  Env env(w);
  for (auto _ : state) {
    auto cfg = kestrune::config::LoadForRoot(w.dir + "/work");
    if (!cfg) {
      state.SkipWithError(cfg.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_LoadForRootAlone)->Unit(benchmark::kMillisecond);

}  // namespace
