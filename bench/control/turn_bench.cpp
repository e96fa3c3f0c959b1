// The fixed cost of a visible turn through the controller beside the same agent's
// turn alone: the model answers at once, so what the controller adds (the turn's
// checkpoint, the in-flight mark and its clearing, the end-of-turn save) is all
// that differs between the two.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "base/channel.h"
#include "control/controller.h"
#include "control/controller_options.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "provider/provider.h"
#include "tool/registry.h"

namespace {

using namespace kestrune;

// A model that answers every request with "done" at once.
class TurnBenchProvider : public provider::Provider {
 public:
  std::string Name() const override { return "bench"; }
  Result<provider::ChunkStream> Stream(const Context&, const provider::Request&) override {
    auto ch = std::make_shared<Channel<provider::Chunk>>(2);
    provider::Chunk c;
    c.type = provider::ChunkType::kText;
    c.text = "done";
    ch->TrySend(std::move(c));
    ch->Close();
    return ch;
  }
};

agent::AgentPtr turnBenchAgent() {
  return agent::New(std::make_shared<TurnBenchProvider>(), std::make_shared<tool::Registry>(),
                    agent::NewSession("sys"), nullptr, {});
}

void BM_AgentTurnAlone(benchmark::State& state) {
  auto a = turnBenchAgent();
  for (auto _ : state) {
    if (a->Run(Context::Background(), "hello")) return state.SkipWithError("turn failed");
  }
}
BENCHMARK(BM_AgentTurnAlone)->Unit(benchmark::kMillisecond);

void BM_ControllerTurn(benchmark::State& state) {
  fileutil::testing::TempDir tmp;
  std::string ws = tmp.Join("ws");
  std::filesystem::create_directories(ws);
  auto a = turnBenchAgent();
  control::ControllerOptions opts;
  opts.Executor = a;
  opts.Runner = a;
  opts.WorkspaceRoot = ws;
  opts.SessionPath = tmp.Join("20260101-000000.000000000-a.jsonl");
  auto ctl = control::New(std::move(opts));
  if (!ctl) return state.SkipWithError("controller failed");
  for (auto _ : state) {
    if ((*ctl)->RunTurn(Context::Background(), "hello")) return state.SkipWithError("turn failed");
  }
}
BENCHMARK(BM_ControllerTurn)->Unit(benchmark::kMillisecond);

}  // namespace
