// The real window while it starts, under a private X server: workers the start-up
// hook begins send events and call the window before the window's loop runs, when
// they could take the loop's context and run the toolkit's and the web view's calls
// on their own threads. Each call waits for the toolkit's thread instead, and every
// event reaches the page, in order; a debug build stops at a call made off that thread
// (WebKit stops the whole program at the first event delivered from one).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/test_wait.h"
#include "platform/shell/assets.h"
#include "platform/shell/gtk_shell.h"
#include "platform/shell/shell.h"
#include "platform/shell/xvfb_test.h"

namespace kestrune::shell {
namespace {

using std::chrono::steady_clock;

constexpr int kEmitters = 4;
constexpr int kEventsEach = 150;

TEST(ShellStartup, WorkersCallingTheWindowWhileItStartsAreAnsweredOnTheToolkitsThread) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  const std::string title = "titled by a worker while the window started";
  Window* window = nullptr;
  Json report;
  std::vector<std::thread> emitters;
  std::thread caller;
  std::atomic<bool> caller_done{false};
  bool caller_waited = false, startup_ended = false;
  Size size;
  std::string shown_title;
  // Ends the window if the page never reports, so that the test fails instead of
  // hanging.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kTestEventWait, [&] { return stop; }) && window != nullptr) window->Quit();
  });
  Options o;
  o.size = {400, 300};
  o.assets = ServeFiles({{"index.html", R"(<p>start</p><script>
const got = {};
let count = 0;
kestrune.on("early", (p) => {
  (got[p.t] ??= []).push(p.n);
  if (++count === )" + std::to_string(kEmitters * kEventsEach) + R"() kestrune.call("Report", got);
});
</script>)"}});
  o.methods["Report"] = [&](const Context&, const Json& args) -> Result<Json> {
    report = args.at(0);
    window->Quit();
    return nullptr;
  };
  o.on_startup = [&](Window& w) {
    window = &w;
    auto& shell = static_cast<gtk::Shell&>(w);
    for (int t = 0; t < kEmitters; ++t)
      emitters.emplace_back([&w, t] {
        for (int n = 0; n < kEventsEach; ++n) (void)w.Emit("early", Json{{"t", t}, {"n", n}});
      });
    caller = std::thread([&] {
      w.SetTitle(title);
      size = w.GetSize();
      caller_done = true;
    });
    // The start-up goes on until the worker's call was handed to this thread (or, run
    // where it should not be, came back), and every event was sent meanwhile.
    for (auto until = steady_clock::now() + kTestEventWait; steady_clock::now() < until;) {
      if (caller_done || shell.CallsWaiting() > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    caller_waited = !caller_done && shell.CallsWaiting() > 0;
    for (std::thread& e : emitters) e.join();
    startup_ended = true;
  };
  o.on_shutdown = [&](Window& w) {
    shown_title = gtk_window_get_title(GTK_WINDOW(static_cast<gtk::Shell&>(w).native_window()));
  };
  ASSERT_FALSE(shell::Run(std::move(o)));
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  watchdog.join();
  caller.join();
  EXPECT_TRUE(startup_ended);
  EXPECT_TRUE(caller_waited) << "the worker's call did not wait for the toolkit's thread";
  EXPECT_TRUE(caller_done);
  EXPECT_EQ(shown_title, title);
  EXPECT_EQ(size.width, 400);
  EXPECT_EQ(size.height, 300);
  std::vector<int> in_order(kEventsEach);
  for (int n = 0; n < kEventsEach; ++n) in_order[n] = n;
  for (int t = 0; t < kEmitters; ++t)
    EXPECT_EQ(report.value(std::to_string(t), Json::array()), Json(in_order)) << "the events of sender " << t;
}

}  // namespace
}  // namespace kestrune::shell
