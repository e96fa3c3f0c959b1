// The window's own costs under a private X server: a bound method answering an event
// (the page calls back for each one), and 10,000 small events reaching the page.
// The benchmarks run on a worker while the window runs on the main thread.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/shell/shell.h"
#include "platform/shell/xvfb_test.h"

namespace kestrune::shell {
namespace {

// Sends events to a page and waits for its answers. The page's script calls a bound method back,
// which stores a number in a Counter on which the benchmark thread blocks. main publishes the
// window at startup and starts the benchmark thread only when the DOM is ready, so the script's
// handlers exist before the first event. That thread quits the window when the benchmarks are
// done, which lets Run return.
constexpr const char* kPage = R"(<!doctype html><script>
let seen = 0;
kestrune.on("ping", (n) => kestrune.call("Pong", n));
kestrune.on("tick", () => { if (++seen % 10000 === 0) kestrune.call("Seen", seen); });
</script>)";

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  long value = 0;
  void Set(long v) {
    std::lock_guard lock(mu);
    value = v;
    cv.notify_all();
  }
  // Returns true for any value at or above v, and false if 30 seconds pass without one.
  bool WaitFor(long v) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return value >= v; });
  }
};

Window* g_window = nullptr;
Counter g_pong, g_seen;

void BM_CallAnsweringAnEvent(benchmark::State& state) {
  // Goes on from the last number answered, as the library may call this function several times.
  // Starting from 0 again would find the old value high enough and return before the page had
  // answered.
  long n = g_pong.value;
  for (auto _ : state) {
    (void)g_window->Emit("ping", ++n);
    if (!g_pong.WaitFor(n)) state.SkipWithError("the page stopped answering");
  }
}
// Wall time is used because this thread mostly sleeps while the page works; its own CPU time would
// miss that.
BENCHMARK(BM_CallAnsweringAnEvent)->UseRealTime();

void BM_TenThousandEvents(benchmark::State& state) {
  long seen = g_seen.value;
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) (void)g_window->Emit("tick", i);
    // The page never resets its count and reports at multiples of 10,000, so after 20,000 ticks
    // the next wait is for 30,000.
    seen += 10000;
    if (!g_seen.WaitFor(seen)) state.SkipWithError("the page stopped counting");
  }
}
BENCHMARK(BM_TenThousandEvents)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::shell

int main(int argc, char** argv) {
  using namespace kestrune;
  using namespace kestrune::shell;
  benchmark::Initialize(&argc, argv);
  if (!shelltest::Xvfb::Get().ok()) {
    std::fprintf(stderr, "skipped: %s\n", shelltest::Xvfb::Get().reason().c_str());
    return 0;
  }
  std::thread runner;
  Options o;
  o.assets = ServeFiles({{"index.html", kPage}});
  o.methods["Pong"] = [](const Context&, const Json& args) -> Result<Json> {
    g_pong.Set(args.at(0).get<long>());
    return nullptr;
  };
  o.methods["Seen"] = [](const Context&, const Json& args) -> Result<Json> {
    g_seen.Set(args.at(0).get<long>());
    return nullptr;
  };
  o.on_startup = [](Window& w) { g_window = &w; };
  o.on_dom_ready = [&](Window& w) {
    runner = std::thread([&w] {
      benchmark::RunSpecifiedBenchmarks();
      w.Quit();
    });
  };
  Error err = Run(std::move(o));
  // The thread exists only if the DOM became ready; joining one that was never started would
  // throw.
  if (runner.joinable()) runner.join();
  benchmark::Shutdown();
  if (err) std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
  return 0;
}
