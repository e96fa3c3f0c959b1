// The page in Chromium taking a long streamed answer (10,000 text deltas) and a long
// conversation (2,000 answered turns), delivered in batches as the window delivers
// events; the time is the page's own, from the first batch to the painted end, and
// the counter gives it per event.
#include <benchmark/benchmark.h>

#include "pagetest/browser_harness.h"
#include "pagetest/scripted_turn.h"

namespace {

using namespace kestrune;
using frontend::testing::AgentEvent;
using frontend::testing::Ev;

// Runs in the page: hands the events to the bridge's dispatcher in batches, yielding
// to the event loop between them (through a message, which timers' minimum delay does
// not slow), and resolves with the milliseconds until the end is painted.
constexpr const char* kDeliver = R"js(async ([events, batch]) => {
  const start = performance.now();
  for (let i = 0; i < events.length; i += batch) {
    window.__kestruneDispatch(events.slice(i, i + batch).map((e) => ["agent:event", e]));
    await new Promise((r) => {
      const c = new MessageChannel();
      c.port1.onmessage = r;
      c.port2.postMessage(0);
    });
  }
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return performance.now() - start;
})js";

constexpr int kBatch = 32;

Json StreamedAnswer(int deltas) {
  const char* pieces[] = {
      "Sure",         ", here is",   " the **fix**",    " for `main.go`",    " — it handles",
      " the 空 case", "\n\n```go\n", "if err != nil {", "\n\treturn err\n}", "\n```\n"};
  Json events = Json::array({AgentEvent(Ev(event::Kind::kTurnStarted))});
  for (int i = 0; i < deltas; ++i) events.push_back(AgentEvent(Ev(event::Kind::kText, pieces[i % 10])));
  events.push_back(AgentEvent(Ev(event::Kind::kTurnDone)));
  return events;
}

Json Conversation(int messages) {
  Json events = Json::array();
  for (int i = 0; i < messages; ++i) {
    events.push_back(AgentEvent(Ev(event::Kind::kTurnStarted)));
    events.push_back(
        AgentEvent(Ev(event::Kind::kText, "Answer " + std::to_string(i) +
                                              " with **bold**, `code` and a [link](https://example.com).")));
    events.push_back(AgentEvent(Ev(event::Kind::kTurnDone)));
  }
  return events;
}

void RunPage(benchmark::State& state, const Json& events) {
  if (auto why = frontend::testing::BrowserHarness::Unavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  double total_ms = 0;
  for (auto _ : state) {
    frontend::testing::BrowserHarness page({});
    auto run = page.Run(Json::array({Json{{"eval", {kDeliver, Json::array({events, kBatch})}}}}));
    if (!run) {
      state.SkipWithError(run.error().Text().c_str());
      return;
    }
    double ms = run->results[0].get<double>();
    total_ms += ms;
    state.SetIterationTime(ms / 1000);
  }
  state.counters["us_per_event"] = total_ms * 1000 / double(state.iterations() * events.size());
}

void BM_StreamedAnswer10000Deltas(benchmark::State& state) {
  RunPage(state, StreamedAnswer(10000));
}
void BM_Conversation2000Messages(benchmark::State& state) {
  RunPage(state, Conversation(2000));
}

BENCHMARK(BM_StreamedAnswer10000Deltas)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conversation2000Messages)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
