// What a producer pays to emit one agent event into a tab's sink (with consumers
// that do nothing), how fast one queue drains, and, for scale, a bare push onto a
// deque under a mutex.
#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "desktop/app/app.h"
#include "desktop/core/runtime_event_queue.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"
#include "platform/shell/recording.h"

namespace {

using namespace kestrune;
using namespace kestrune::desktop;

event::Event TextDelta() {
  event::Event e;
  e.kind = event::Kind::kText;
  e.text = " the next few words";
  return e;
}

void WaitDrained(RuntimeEventQueue& q) {
  while (q.Draining()) std::this_thread::yield();
}

void BM_TabSinkEmit(benchmark::State& state) {
  App app;
  shell::RecordingWindow window;
  auto tab = std::make_shared<WorkspaceTab>();
  tab->id = "tab_bench";
  tab->consumers = std::make_shared<TabEventConsumers>();
  app.tab_steps().AddTab(tab);
  auto sink = TabEventSink::ForTab(tab.get(), &app, &window);
  std::atomic<int64_t> delivered{0};
  sink->runtime_events().SetEmit([&](shell::Window*, const std::string&, const Json&) { delivered++; });
  const event::Event e = TextDelta();
  for (auto _ : state) sink->Emit(e);
  WaitDrained(sink->runtime_events());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TabSinkEmit);

void BM_QueueDrain(benchmark::State& state) {
  shell::RecordingWindow window;
  RuntimeEventQueue q;
  std::atomic<int64_t> delivered{0};
  q.SetEmit([&](shell::Window*, const std::string&, const Json&) { delivered++; });
  const Json payload = {{"kind", "text"}, {"text", " the next few words"}, {"tabId", "tab_bench"}};
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) q.Emit(&window, "agent:event", payload);
    WaitDrained(q);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_QueueDrain)->Arg(64)->Arg(4096);

void BM_MutexDequePush(benchmark::State& state) {
  std::mutex mu;
  std::deque<Json> queue;
  const Json payload = {{"kind", "text"}, {"text", " the next few words"}, {"tabId", "tab_bench"}};
  for (auto _ : state) {
    std::lock_guard lock(mu);
    queue.push_back(payload);
    if (queue.size() > 4096) queue.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexDequePush);

}  // namespace
