// A controller snapshot of a 10,000-message session beside the store's SaveSnapshot
// of the same transcript alone: each round adds one message, so both write. What the
// controller adds (its locks, the preview and turn count, the sidecar) must stay a
// small share of the save.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/store/session_store.h"
#include "control/controller.h"
#include "control/controller_options.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "provider/openai/client.h"
#include "tool/registry.h"

namespace {

using namespace kestrune;

provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

agent::SessionPtr TenThousandMessages() {
  agent::Messages messages{Msg("system", "sys")};
  for (int i = 0; i < 10000; ++i) {
    messages.push_back(
        Msg(i % 2 == 0 ? "user" : "assistant", "message " + std::to_string(i) + std::string(100, 'x')));
  }
  return agent::NewSessionWithMessages(std::move(messages));
}

void BM_StoreSaveSnapshot(benchmark::State& state) {
  fileutil::testing::TempDir tmp;
  std::string path = tmp.Join("s.jsonl");
  auto s = TenThousandMessages();
  for (auto _ : state) {
    s->Add(Msg("user", "one more"));
    if (agent::SaveSnapshot(*s, path)) return state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_StoreSaveSnapshot)->Unit(benchmark::kMillisecond);

void BM_ControllerSnapshot(benchmark::State& state) {
  fileutil::testing::TempDir tmp;
  provider::Config config;
  config.name = "p";
  config.base_url = "http://127.0.0.1:9/v1";  // never asked
  config.model = "m";
  auto executor = agent::New(*provider::openai::NewClient(config), std::make_shared<tool::Registry>(),
                             TenThousandMessages(), nullptr, {});
  control::ControllerOptions opts;
  opts.Executor = executor;
  opts.Runner = executor;
  opts.SessionPath = tmp.Join("s.jsonl");
  auto ctl = control::New(std::move(opts));
  if (!ctl) return state.SkipWithError("controller failed");
  for (auto _ : state) {
    executor->Session()->Add(Msg("user", "one more"));
    if ((*ctl)->Snapshot()) return state.SkipWithError("snapshot failed");
  }
}
BENCHMARK(BM_ControllerSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
