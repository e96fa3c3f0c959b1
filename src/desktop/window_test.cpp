// The real window under a private X server: the App wired into the window shell as
// the program runs it, watched from outside with xwininfo.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "desktop/main_window.h"
#include "desktop/state_test_util.h"
#include "desktop/x_close_test_util.h"
#include "platform/shell/x11_probe_test_util.h"
#include "platform/shell/xvfb_test.h"

namespace kestrune::desktop {
namespace {

#define REQUIRE_DISPLAY()                                                                            \
  do {                                                                                               \
    if (!shell::shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shell::shelltest::Xvfb::Get().reason(); \
  } while (0)

// What X says of the main window; absent while it has no X window.
using WindowInfo = shell::shelltest::XWindowInfo;

std::optional<WindowInfo> QueryWindow() { return shell::shelltest::XWindowNamed("Kestrune"); }

// Waits, at most a minute, until X shows the window as wanted.
std::optional<WindowInfo> AwaitWindow(bool viewable) {
  for (int i = 0; i < 600; ++i) {
    auto info = QueryWindow();
    if (viewable ? info && info->viewable : !info || !info->viewable) return info;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

class Window : public testing::PrivateRootsTest {
 protected:
  Window() : runtime_("XDG_RUNTIME_DIR", dir_.Join("run")) {
    std::filesystem::create_directories(dir_.Join("run"));
    std::filesystem::create_directories(dir_.Join("state"));
    std::filesystem::create_directories(dir_.Join("config"));
  }

  // Runs the window as the program does, with worker run on a thread of its own once
  // the page is ready; a watchdog quits a window that does not end by itself.
  Error RunWindow(App& app, std::function<void(App&)> worker) {
    shell::Options o = ShellOptions(app, *CurrentDesktopRuntimePaths(), SavedInitialWindow());
    auto dom_ready = o.on_dom_ready;
    std::thread work;
    o.on_dom_ready = [&](shell::Window& w) {
      dom_ready(w);
      if (!work.joinable()) work = std::thread([&] { worker(app); });
    };
    auto startup = o.on_startup;
    o.on_startup = [&](shell::Window& w) {
      at_startup_ = QueryWindow();
      startup(w);
    };
    std::atomic<bool> done = false;
    std::thread watchdog([&] {
      for (int i = 0; i < 1200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) app.QuitApp();
    });
    Error err = shell::Run(std::move(o));
    done = true;
    watchdog.join();
    if (work.joinable()) work.join();
    return err;
  }

  std::optional<WindowInfo> at_startup_;
  ScopedEnv runtime_;
};

TEST_F(Window, StartsHiddenAndShowsWherePlacedOnPageReady) {
  REQUIRE_DISPLAY();
  // The test screen is 1024 wide: a corner up to 2048 is kept, beyond it centred.
  struct Case {
    std::optional<std::string> saved;
    int x, y, width, height;
  };
  std::vector<Case> cases = {
      {R"({"width":800,"height":600,"x":300,"y":200})", 300, 200, 800, 600},
      {R"({"width":800,"height":600,"x":2040,"y":100})", 2040, 100, 800, 600},
      {R"({"width":800,"height":600,"x":2060,"y":100})", 112, 84, 800, 600},
      {R"({"width":800,"height":600,"x":-20,"y":100,"maximised":true})", 112, 84, 800, 600},
  };
  for (const Case& c : cases) {
    if (c.saved) Write(State("desktop-window.json"), *c.saved);
    App app;
    std::optional<WindowInfo> shown;
    ASSERT_FALSE(RunWindow(app, [&](App& a) {
      shown = AwaitWindow(true);
      a.QuitApp();
    }));
    EXPECT_FALSE(at_startup_ && at_startup_->viewable) << "the window was shown before the page was ready";
    ASSERT_TRUE(shown) << c.saved.value_or("");
    EXPECT_EQ(shown->x, c.x) << *c.saved;
    EXPECT_EQ(shown->y, c.y) << *c.saved;
    EXPECT_EQ(shown->width, c.width);
    EXPECT_EQ(shown->height, c.height);
  }
}

// Starts the program again with this process's environment: a second launch.
int SecondLaunch() {
  pid_t pid = fork();
  if (pid == 0) {
    execl(KESTRUNE_PROGRAM, KESTRUNE_PROGRAM, nullptr);
    _exit(127);
  }
  int status = 0;
  for (int i = 0; i < 6000 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);  // a minute
  if (kill(pid, 0) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Window, TheCloseControlHidesASecondLaunchShowsAndQuitCloses) {
  REQUIRE_DISPLAY();
  App app;
  std::optional<WindowInfo> hidden, shown_again;
  int second = -2;
  ASSERT_FALSE(RunWindow(app, [&](App&) {
    if (!AwaitWindow(true)) return;
    // The window's close control, as a window manager reports a click on it.
    if (!testing::SendWindowClose("Kestrune")) return;
    hidden = AwaitWindow(false);
    second = SecondLaunch();
    shown_again = AwaitWindow(true);
    Write(dir_.Join("config") + "/config.toml", "[desktop]\nclose_behavior = \" Quit \"\n");
    testing::SendWindowClose("Kestrune");
  }));
  EXPECT_TRUE(hidden) << "the close did not hide the window";
  EXPECT_EQ(second, 0);
  EXPECT_TRUE(shown_again) << "the second launch did not show the window";
  EXPECT_EQ(app.window(), nullptr) << "the close with the quit behaviour did not end the program";
  EXPECT_TRUE(std::filesystem::exists(State("desktop-window.json")));
}

TEST_F(Window, TheMenusQuitClosesInTheBackgroundMode) {
  REQUIRE_DISPLAY();
  App app;
  ASSERT_FALSE(RunWindow(app, [&](App& a) {
    AwaitWindow(true);
    for (const shell::Menu& m : a.Menu())
      for (const shell::MenuItem& item : m.items)
        if (item.label == "Quit Kestrune") item.action();
  }));
  EXPECT_EQ(app.window(), nullptr) << "the shutdown hook did not run";
}

TEST_F(Window, SigtermCloses) {
  REQUIRE_DISPLAY();
  App app;
  ASSERT_FALSE(RunWindow(app, [&](App&) {
    AwaitWindow(true);
    raise(SIGTERM);
  }));
  EXPECT_EQ(app.window(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(State("desktop-window.json")));
}

}  // namespace
}  // namespace kestrune::desktop

// The toolkit's own allocations that live until the process ends (font caches, the
// script engine's per-thread data) are not leaks of this code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libwebkit2gtk-4.1.so\n";
}
