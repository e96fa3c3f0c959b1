// The real window under a private X server: the page in testdata drives the bound
// methods, events, the scheme and the navigation rules from inside WebKit.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/test_wait.h"
#include "i18n/shown.h"
#include "netclient/reserved_port_test.h"
#include "netclient/serve_test.h"
#include "platform/shell/shell.h"
#include "platform/shell/single_instance.h"
#include "platform/shell/x11_probe_test_util.h"
#include "platform/shell/xvfb_test.h"

namespace kestrune::shell {
namespace {

#define REQUIRE_DISPLAY()                                                              \
  do {                                                                                 \
    if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason(); \
  } while (0)

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(KESTRUNE_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Something the page or a hook waits for, with a bound on the wait.
class Latch {
 public:
  void Set(Json value = nullptr) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    set_ = true;
    cv_.notify_all();
  }
  std::optional<Json> Wait(const Context& ctx, std::chrono::seconds bound = kTestEventWait) {
    std::unique_lock lock(mu_);
    auto until = std::chrono::steady_clock::now() + bound;
    while (!set_ && !ctx.Done() && std::chrono::steady_clock::now() < until)
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    if (!set_) return std::nullopt;
    return value_;
  }
  // For a worker of the window (a bound method), whose context ends with the window:
  // until then, with no bound of its own, since the test's watchdog ends the window at
  // the latest, and a bound of the worker's that ran out at that same time would end
  // the window beside it.
  std::optional<Json> WaitWhileOpen(const Context& ctx) {
    std::unique_lock lock(mu_);
    while (!set_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(20));
    if (!set_) return std::nullopt;
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  Json value_;
};

using shelltest::ScreenPixel;
using shelltest::ToolOutput;

// Reads the screen at (200, 150) until the pixel is want or the window ends: from a
// worker of the window, as Latch::WaitWhileOpen waits.
std::string AwaitPixel(const Context& ctx, const std::string& want) {
  std::string seen;
  while (!ctx.Done() && seen != want) seen = ScreenPixel(200, 150);
  return seen;
}

// Quits the window if the page never reports, so that a broken page fails the test
// instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(Window** window) : window_(window) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kTestEventWait, [this] { return stop_; }) && *window_ != nullptr) {
        fired_ = true;
        (*window_)->Quit();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  Window** window_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> fired_ = false;
  std::thread thread_;
};

TEST(ShellWindow, PageDrivesMethodsEventsSchemeAndNavigation) {
  REQUIRE_DISPLAY();
  httplib::Server foreign;
  std::atomic<int> foreign_requests = 0;
  foreign.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++foreign_requests;
    res.set_content(
        R"(<script>window.webkit.messageHandlers.kestrune.postMessage('{"name":"Pwned"}')</script>)",
        "text/html");
  });
  testpeers::ServeThread server(foreign);
  const int port = server.Start();
  ASSERT_GT(port, 0);

  Window* window = nullptr;
  Latch released;
  std::condition_variable opened_cv;
  Json report;
  std::string pixel;
  std::vector<std::string> opened;
  std::mutex opened_mu;

  Options o;
  o.title = "fixture";
  o.size = {400, 300};
  Files files{{"index.html", ReadFixture("page.html")},
              {"page.js", ReadFixture("page.js")},
              {"data.txt", "0123456789"}};
  Middleware media = [](const Request& r, const Handler& next) {
    if (r.path.starts_with("/media/") && r.method != "GET" && r.method != "HEAD")
      return TextResponse(405, "method not allowed");
    return next(r);
  };
  o.assets = Chain({media}, ServeFiles(files));
  o.open_external = [&](std::string_view url) {
    std::lock_guard lock(opened_mu);
    opened.emplace_back(url);
    opened_cv.notify_all();
    return Error();
  };
  o.methods["Config"] = [&](const Context&, const Json&) -> Result<Json> {
    return Json{
        {"foreign", "http://127.0.0.1:" + std::to_string(port) + "/frame"},
        {"elsewhere", "https://example.invalid/elsewhere"},
        {"popup", "https://example.invalid/popup"},
        {"hostile",
         {"file:///etc/passwd", "data:text/html,<p>x</p>", "kestrune://evil/", "kestrune://app.evil/",
          "kestrune://app@evil/", "ftp://example.invalid/", "x-scheme-handler://run", "about:srcdoc"}}};
  };
  std::atomic<bool> pwned = false;
  o.methods["Pwned"] = [&](const Context&, const Json&) -> Result<Json> {
    pwned = true;
    return nullptr;
  };
  o.methods["Echo"] = [](const Context&, const Json& args) -> Result<Json> { return args.at(0); };
  o.methods["Fail"] = [](const Context&, const Json&) -> Result<Json> {
    return Fail(Error::New("it broke: ünïcode"));
  };
  o.methods["EmitTicks"] = [&](const Context&, const Json& args) -> Result<Json> {
    for (int i = 0; i < args.at(0).get<int>(); ++i)
      TRY(window->Emit("tick", Json{{"n", i}, {"text", "<&>\u2028" + std::to_string(i)}}));
    return nullptr;
  };
  o.methods["EmitBeforeListeners"] = [&](const Context&, const Json& args) -> Result<Json> {
    for (int i = args.at(1).get<int>(); i < args.at(2).get<int>(); ++i)
      TRY(window->Emit(args.at(0).get<std::string>(), Json{{"n", i}}));
    TRY(window->Emit("marker", nullptr));
    return nullptr;
  };
  o.methods["Block"] = [&](const Context& ctx, const Json&) -> Result<Json> {
    if (!released.Wait(ctx)) return Fail(Error::New("never released"));
    return "released";
  };
  o.methods["Release"] = [&](const Context&, const Json&) -> Result<Json> {
    released.Set();
    return nullptr;
  };
  o.methods["WaitOpened"] = [&](const Context& ctx, const Json& args) -> Result<Json> {
    std::unique_lock lock(opened_mu);
    size_t want = args.at(0).get<size_t>();
    auto until = std::chrono::steady_clock::now() + kTestEventWait;
    while (opened.size() < want && !ctx.Done() && std::chrono::steady_clock::now() < until)
      opened_cv.wait_for(lock, std::chrono::milliseconds(20));
    return Json(opened);
  };
  o.methods["Report"] = [&](const Context&, const Json& args) -> Result<Json> {
    report = args.at(0);
    pixel = ScreenPixel(200, 150);
    window->Quit();
    return nullptr;
  };
  o.on_startup = [&](Window& w) {
    window = &w;
    // Before the page is loaded: held until its document and then its listener exist.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(w.Emit("early", Json{{"n", i}}));
  };
  Watchdog watchdog(&window);
  Error err = shell::Run(std::move(o));
  server.Stop();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(watchdog.fired()) << "the page never reported";

  EXPECT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(report["echo"], Json::parse("[true,true,true,true]"));
  EXPECT_EQ(report["fail"], "it broke: ünïcode");
  EXPECT_EQ(report["events"], true);
  EXPECT_EQ(report["held"], Json::parse(R"({"early":[0,1,2],"a":[0,1,2,3,4,5,6],"b":[0,1,2,3,4,5,6],
                                            "many":[512,88,599],"gone":[]})"));
  EXPECT_EQ(report["block"], Json::parse(R"(["released",5])"));
  EXPECT_EQ(report["s200"], Json::parse(R"([200,"text/plain; charset=utf-8","0123456789"])"));
  EXPECT_EQ(report["s206"], Json::parse(R"([206,"bytes 2-4/10","234"])"));
  EXPECT_EQ(report["s404"], 404);
  EXPECT_EQ(report["s405"], 405);
  EXPECT_EQ(report["frame"], "frame-src");
  EXPECT_EQ(foreign_requests.load(), 0);
  EXPECT_FALSE(pwned) << "a frame of another origin reached a bound method";
  EXPECT_EQ(report["popup"], nullptr);
  EXPECT_EQ(report["opened"], Json::parse(R"(["https://example.invalid/elsewhere"])"));
  EXPECT_EQ(report["href"], "kestrune://app/");
  EXPECT_EQ(pixel, "#0080FF");
}

// A call of the page and a file it asks for while the system will not start another
// thread for the program (its user has as many processes as it may: a person's other
// programs count too) are refused in words, and the program goes on; once a thread can
// be had again, calls are answered as before. Run in a program of its own that is not
// root (root is exempt from the limit), the limit met from a method just before.
TEST(ShellWindow, ACallOrFileTheSystemHasNoThreadForIsRefusedInWordsAndTheWindowGoesOn) {
  constexpr const char* kChild = "KESTRUNE_NO_THREAD_WINDOW";
  auto run = [] {
    // WebKit and the toolkit keep files in the home of the user they run as.
    char home[] = "/tmp/kestrune-nothread-XXXXXX";
    if (mkdtemp(home) == nullptr) _exit(10);
    setenv("HOME", home, 1);
    unsetenv("XDG_RUNTIME_DIR");
    if (geteuid() == 0) {
      constexpr uid_t kNobody = 65534;
      if (chown(home, kNobody, kNobody) != 0) _exit(10);
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
    }
    rlimit was{};
    if (getrlimit(RLIMIT_NPROC, &was) != 0) _exit(11);
    // Lifted as soon as the window says it could not start one: the rest of the
    // program needs threads too.
    std::atomic<int> refused{0};
    log::SetOutput([&](std::string_view record) {
      std::fprintf(stderr, "%.*s\n", int(record.size()), record.data());
      if (record.find("could not start") == std::string_view::npos &&
          record.find("could not be served") == std::string_view::npos)
        return;
      ++refused;
      setrlimit(RLIMIT_NPROC, &was);
    });
    Window* window = nullptr;
    Json report;
    Options o;
    o.size = {400, 300};
    o.assets = ServeFiles({{"data.txt", "0123456789"}, {"index.html", R"(<p>threads</p><script>
(async () => {
  const out = {};
  try {
    await kestrune.call("Meet");
    try { out.call = await kestrune.call("Echo", 1); } catch (e) { out.call = e.message; out.kind = e.kind; }
    await kestrune.call("Meet");
    const r = await fetch("/data.txt");
    out.file = [r.status, await r.text(), r.headers.get("Kestrune-Kind")];
    out.after = await kestrune.call("Echo", 2);
  } catch (e) {
    out.error = String(e);
  }
  kestrune.call("Report", out);
})();
</script>)"}});
    o.methods["Meet"] = [&](const Context&, const Json&) -> Result<Json> {
      rlimit met = was;
      met.rlim_cur = 1;
      if (setrlimit(RLIMIT_NPROC, &met) != 0) return Fail(Error::New("cannot lower the process limit"));
      return nullptr;
    };
    o.methods["Echo"] = [](const Context&, const Json& args) -> Result<Json> { return args.at(0); };
    o.methods["Report"] = [&](const Context&, const Json& args) -> Result<Json> {
      report = args.at(0);
      window->Quit();
      return nullptr;
    };
    o.on_startup = [&](Window& w) { window = &w; };
    Error err = shell::Run(std::move(o));
    std::error_code gone;
    std::filesystem::remove_all(home, gone);
    std::fprintf(stderr, "report: %s\n", report.dump().c_str());
    const std::string said(i18n::Say(i18n::text::kErrCallNoThread));
    if (err) _exit(12);
    if (report.value("call", Json()) != said) _exit(13);
    // The page knows the refusal by what it is, not by its words.
    if (report.value("kind", Json()) != std::string(kNoThreadReply)) _exit(17);
    // The file's refusal carries the same kind, beside its words.
    if (report.value("file", Json()) != Json::array({503, said, std::string(kNoThreadReply)})) _exit(14);
    if (report.value("after", Json()) != 2) _exit(15);
    if (refused != 2) _exit(16);
    _exit(0);
  };
  // The program of its own is this one again, on the display of this one.
  if (std::getenv(kChild) != nullptr) run();
  REQUIRE_DISPLAY();
  const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = "--gtest_filter=" + std::string(self->test_suite_name()) + "." + self->name();
  ScopedEnv child_env{{kChild, "1"}};
  char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the window's program ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10, 11: the program could not become a user with a process limit; "
                                       "12: the window failed; 13, 14: the call or the file was not refused "
                                       "in words; 15: a call after it was not answered; 16: not two refusals; "
                                       "17: the call's refusal does not say what it is";
}

// The page records the microphone, here WebKit's simulated one, through the
// GStreamer plugins the program installs; camera and screen stay refused.
TEST(ShellWindow, OnlyTheMicrophoneIsGranted) {
  REQUIRE_DISPLAY();
  constexpr const char* kPage = R"(<script>
async function probe(constraints) {
  try {
    const stream = await navigator.mediaDevices.getUserMedia(constraints);
    const kinds = stream.getTracks().map((t) => t.kind).join(",");
    stream.getTracks().forEach((t) => t.stop());
    return kinds;
  } catch (e) {
    return e.name;
  }
}
async function record() {
  try {
    const stream = await navigator.mediaDevices.getUserMedia({audio: true});
    const recorder = new MediaRecorder(stream);
    let recorded = 0;
    let delivered = null;
    recorder.ondataavailable = (e) => {
      recorded += e.data.size;
      if (delivered) delivered();
    };
    const stopped = new Promise((resolve) => (recorder.onstop = resolve));
    recorder.start();
    // A loaded machine can deliver the first samples late: ask for what was recorded
    // until some came (the watchdog bounds a page that never reports).
    while (recorded === 0) {
      await new Promise((resolve) => setTimeout(resolve, 300));
      await new Promise((resolve) => {
        delivered = resolve;
        recorder.requestData();
      });
    }
    delivered = null;
    recorder.stop();
    await stopped;
    stream.getTracks().forEach((t) => t.stop());
    return [recorder.mimeType.split(";")[0], recorded > 0];
  } catch (e) {
    return e.name + ": " + e.message;
  }
}
(async () => {
  kestrune.call("Report", {audio: await probe({audio: true}), video: await probe({video: true}),
                           both: await probe({audio: true, video: true}),
                           recorded: await record()});
})();
</script>)";
  Window* window = nullptr;
  Json report;
  Options o;
  o.size = {200, 100};
  o.mock_capture_devices = true;
  o.assets = ServeFiles({{"index.html", kPage}});
  o.methods["Report"] = [&](const Context&, const Json& args) -> Result<Json> {
    report = args.at(0);
    window->Quit();
    return nullptr;
  };
  o.on_startup = [&](Window& w) { window = &w; };
  Watchdog watchdog(&window);
  ASSERT_FALSE(shell::Run(std::move(o)));
  ASSERT_FALSE(watchdog.fired()) << "the page never reported";
  EXPECT_EQ(report, Json::parse(R"({"audio":"audio","video":"NotAllowedError","both":"NotAllowedError",
                                    "recorded":["audio/mp4",true]})"))
      << report.dump();
}

TEST(ShellWindow, SystemQuitReachesTheCloseHookFirst) {
  REQUIRE_DISPLAY();
  std::vector<std::string> seen;
  bool system_quit = false;
  int closes = 0;
  Options o;
  o.assets = ServeFiles({{"index.html", "<p>quit</p>"}});
  o.on_dom_ready = [&](Window&) {
    seen.push_back("dom_ready");
    raise(SIGTERM);
  };
  o.on_system_quit = [&] { system_quit = true; };
  o.on_before_close = [&](Window& w) {
    seen.push_back(std::string("before_close system=") + (system_quit ? "1" : "0"));
    system_quit = false;
    // The first close is kept, as a close to the background would; the second quits.
    if (++closes == 1) {
      w.Hide();
      w.Quit();
      return true;
    }
    return false;
  };
  o.on_shutdown = [&](Window&) { seen.push_back("shutdown"); };
  ASSERT_FALSE(shell::Run(std::move(o)));
  EXPECT_EQ(seen, (std::vector<std::string>{"dom_ready", "before_close system=1", "before_close system=1",
                                            "shutdown"}));
}

TEST(ShellWindow, SecondLaunchRunsTheFirstInstancesCallback) {
  REQUIRE_DISPLAY();
  std::string dir = (std::filesystem::temp_directory_path() / "shell-instance-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  Window* window = nullptr;
  std::vector<std::string> args_seen;
  std::thread second;
  Options o;
  o.assets = ServeFiles({{"index.html", "<p>one</p>"}});
  o.single_instance = SingleInstanceOptions{"com.kestrune.desktop.test", dir,
                                            [&](std::vector<std::string> args, std::string) {
                                              args_seen = std::move(args);
                                              window->Quit();
                                            }};
  o.on_startup = [&](Window& w) { window = &w; };
  o.on_dom_ready = [&](Window&) {
    // The second launch: its own lock file open meets the first one's lock.
    second = std::thread([dir] {
      auto r = InstanceLock::TakeOrHandOver(dir, "com.kestrune.desktop.test", {"--second"}, "/");
      EXPECT_TRUE(r && *r == nullptr);
    });
  };
  Watchdog watchdog(&window);
  ASSERT_FALSE(shell::Run(std::move(o)));
  second.join();
  EXPECT_FALSE(watchdog.fired());
  EXPECT_EQ(args_seen, std::vector<std::string>{"--second"});
  std::filesystem::remove_all(dir);
}

// Until the page's first frame is on screen the window shows its cover, in the
// background colour, from the moment it maps; the page's frame replaces it. The page's
// load is held on an image until the cover was seen, so the page cannot win the race.
// The screen is watched from the page's first call, one of the window's workers, which
// the window ends and joins before it goes; the held image ends with the window too.
TEST(ShellWindow, TheCoverShowsUntilThePagesFirstFrame) {
  REQUIRE_DISPLAY();
  Window* window = nullptr;
  Latch covered;
  std::string cover_pixel, page_pixel;
  Options o;
  o.size = {400, 300};
  o.background = {10, 200, 10, 255};
  o.loading_text = "Loading";
  Handler files = ServeFiles({{"index.html", R"(<body style="margin:0;background:#0080FF">)"
                                             R"(<script>kestrune.call("Watch")</script><img src="held.png">)"}});
  o.assets = [&](const Request& r) {
    if (r.path != "/held.png") return files(r);
    (void)covered.Wait(Context::Background());
    return TextResponse(404, "no image");
  };
  o.methods["Watch"] = [&](const Context& ctx, const Json&) -> Result<Json> {
    cover_pixel = AwaitPixel(ctx, "#0AC80A");
    covered.Set();
    page_pixel = AwaitPixel(ctx, "#0080FF");
    window->Quit();
    return nullptr;
  };
  o.on_startup = [&](Window& w) { window = &w; };
  o.on_shutdown = [&](Window&) { covered.Set(); };
  Watchdog watchdog(&window);
  ASSERT_FALSE(shell::Run(std::move(o)));
  EXPECT_EQ(cover_pixel, "#0AC80A") << "the cover was never drawn";
  EXPECT_EQ(page_pixel, "#0080FF") << "the page never came out from under the cover";
  EXPECT_FALSE(watchdog.fired()) << "the watchdog ended the window";
}

// A page that draws itself after its load keeps the cover up until it says it is
// drawn: what lies between its load and its word (an empty body) is never on screen.
// The page waits some frames after its load before it asks to be let go, far more than
// the two a page drawn at its load is given, and the screen is read then.
TEST(ShellWindow, ThePageThatDrawsLaterKeepsTheCoverUntilItsWord) {
  REQUIRE_DISPLAY();
  Window* window = nullptr;
  Latch covered, read_after_load;
  std::string cover_pixel, after_load_pixel, page_pixel;
  Options o;
  o.size = {400, 300};
  o.background = {10, 200, 10, 255};
  o.loading_text = "Loading";
  Handler files = ServeFiles({{"index.html", R"(<body style="margin:0;background:#FF0000">
<script>
kestrune.call("Watch");
window.__kestruneDrawnLater = true;
addEventListener("load", () => {
  let frames = 30;
  const next = () => (--frames > 0 ? requestAnimationFrame(next) : fetch("/go").then(() => {
    document.body.style.background = "#0080FF";
    dispatchEvent(new Event("kestrune:drawn"));
  }));
  requestAnimationFrame(next);
});
</script>)"}});
  o.assets = [&](const Request& r) {
    if (r.path != "/go") return files(r);
    (void)covered.Wait(Context::Background());
    after_load_pixel = ScreenPixel(200, 150);
    read_after_load.Set();
    return TextResponse(200, "go");
  };
  // The screen is watched from the page's first call, one of the window's workers.
  o.methods["Watch"] = [&](const Context& ctx, const Json&) -> Result<Json> {
    cover_pixel = AwaitPixel(ctx, "#0AC80A");
    covered.Set();
    (void)read_after_load.WaitWhileOpen(ctx);
    page_pixel = AwaitPixel(ctx, "#0080FF");
    window->Quit();
    return nullptr;
  };
  o.on_startup = [&](Window& w) { window = &w; };
  o.on_shutdown = [&](Window&) { covered.Set(); };
  Watchdog watchdog(&window);
  ASSERT_FALSE(shell::Run(std::move(o)));
  EXPECT_EQ(cover_pixel, "#0AC80A") << "the cover was never drawn";
  EXPECT_EQ(after_load_pixel, "#0AC80A") << "the page's empty body showed before it was drawn";
  EXPECT_EQ(page_pixel, "#0080FF") << "the drawn page never came out from under the cover";
  EXPECT_FALSE(watchdog.fired()) << "the watchdog ended the window";
}

// A window that shows once its page is drawn stays unmapped while its page, loaded,
// is still drawing itself (at the window's size), maps on the page's word, and shows
// the drawn page; the page's body as it was before its word is never on screen.
// Drawn with and without GPU compositing. A page that never says it is drawn shows the window all the same
// once the wait is up, with the cover in front of it (the page is drawn behind it,
// unsaid).
TEST(ShellWindow, AWindowShownOnceDrawnMapsOnThePagesWordOrOnceItsWaitIsUp) {
  REQUIRE_DISPLAY();
  struct Case {
    const char* name;
    bool gpu;
    bool says_drawn;
  };
  for (const Case& c : {Case{"without compositing", false, true}, Case{"with compositing", true, true},
                        Case{"a page that never says so", false, false}}) {
    SCOPED_TRACE(c.name);
    const std::string title = std::string("Shown once drawn, ") + c.name;
    Window* window = nullptr;
    Latch asked, held;
    std::optional<bool> viewable_while_drawing;
    std::string drawn_at;
    std::string first_pixel, page_pixel;
    bool undrawn_seen = false;
    Options o;
    o.title = title;
    o.size = {400, 300};
    o.background = {10, 200, 10, 255};
    o.loading_text = "Loading";
    o.disable_gpu = !c.gpu;
    o.start_hidden = true;
    // Far above any run for the page that speaks; the one that never does shows on it.
    o.show_once_drawn = c.says_drawn ? std::chrono::duration_cast<std::chrono::milliseconds>(kTestEventWait)
                                     : std::chrono::milliseconds(200);
    std::string page = R"(<body style="margin:0;background:#FF0000">
<script>
kestrune.call("Watch");
window.__kestruneDrawnLater = true;
addEventListener("load", () => fetch("/held/" + innerWidth + "x" + innerHeight).then(() => {
  document.body.style.background = "#0080FF";
  if (SAYS) dispatchEvent(new Event("kestrune:drawn"));
}));
</script>)";
    page.replace(page.find("SAYS"), 4, c.says_drawn ? "true" : "false");
    Handler files = ServeFiles({{"index.html", page}});
    o.assets = [&](const Request& r) {
      if (!r.path.starts_with("/held/")) return files(r);
      drawn_at = r.path.substr(6);
      // The window was asked to show at the page's load; the page is not drawn yet.
      (void)asked.Wait(Context::Background());
      if (c.says_drawn) {
        std::optional<shelltest::XWindowInfo> info = shelltest::XWindowNamed(title);
        viewable_while_drawing = info && info->viewable;
      }
      held.Set();
      return TextResponse(200, "go");
    };
    // From the page's first call, one of the window's workers, which the window ends
    // and joins before it goes: the screen from the held load's end on.
    o.methods["Watch"] = [&](const Context& ctx, const Json&) -> Result<Json> {
      // What the window shows at last: the drawn page, or the cover of the window
      // whose page never said it was drawn.
      const std::string want = c.says_drawn ? "#0080FF" : "#0AC80A";
      if (held.WaitWhileOpen(ctx)) {
        while (!ctx.Done() && page_pixel.empty()) {
          std::optional<shelltest::XWindowInfo> info = shelltest::XWindowNamed(title);
          if (!info || !info->viewable) continue;
          const std::string seen = ScreenPixel(info->x + 200, info->y + 150);
          if (seen == "#FF0000") undrawn_seen = true;
          if (first_pixel.empty() && seen != "#000000") first_pixel = seen;
          if (seen == want) page_pixel = seen;
        }
      }
      window->Quit();
      return nullptr;
    };
    o.on_startup = [&](Window& w) { window = &w; };
    o.on_dom_ready = [&](Window& w) {
      w.Show();
      asked.Set();
    };
    o.on_shutdown = [&](Window&) { asked.Set(); };
    Watchdog watchdog(&window);
    ASSERT_FALSE(shell::Run(std::move(o)));
    ASSERT_FALSE(watchdog.fired());
    if (c.says_drawn) {
      EXPECT_EQ(viewable_while_drawing, std::optional<bool>(false)) << "the window mapped before its page was drawn";
    }
    EXPECT_EQ(drawn_at, "400x300") << "the page was drawn at another size than the window's";
    EXPECT_FALSE(undrawn_seen) << "the page's body before its word was on screen";
    if (c.says_drawn) {
      EXPECT_EQ(page_pixel, "#0080FF") << "the drawn page never showed";
    } else {
      EXPECT_EQ(first_pixel, "#0AC80A") << "the window that waited in vain showed without its cover";
    }
  }
}

// A see-through window shows its page through the cover, so a press there is the
// page's even before the page has said its first frame is on screen. The page's load
// is held on an image until the press is made, so the cover is still up for it, and
// then goes on: WebKit may hand the page a press only with its next rendering, which
// waits for that load (a load held until the press was heard then waited for ever).
// A cover that took the pointer would keep the press from the page for good.
// The press is made from the page's own call, one of the window's workers, which the
// window ends and joins before it goes; the held image ends with the window too.
TEST(ShellWindow, ASeeThroughWindowsPageHearsAPressBeforeItsFirstFrameIsSaid) {
  REQUIRE_DISPLAY();
  if (!shelltest::ToolInstalled("xdotool")) GTEST_SKIP() << "xdotool (scripts/install-deps.sh)";
  Window* window = nullptr;
  Latch load_may_end, heard;
  bool listening = false;
  std::optional<shelltest::XWindowInfo> at;
  std::string pressed = "not pressed";
  std::optional<Json> button;
  Options o;
  o.title = "see-through";
  o.size = {200, 100};
  o.background = {0, 0, 0, 0};
  Handler files = ServeFiles({{"index.html", R"(<body style="margin:0;background:#0080FF"><script>
document.addEventListener('pointerup', (e) => kestrune.call('Heard', e.button), {once: true});
kestrune.call('Listening');
</script><img src="held.png">)"}});
  o.assets = [&](const Request& r) {
    if (r.path != "/held.png") return files(r);
    (void)load_may_end.Wait(Context::Background());
    return TextResponse(404, "no image");
  };
  o.methods["Listening"] = [&](const Context& ctx, const Json&) -> Result<Json> {
    listening = true;
    // Where the window is now that its page listens, once it is on screen.
    while (!ctx.Done() && !(at && at->viewable)) at = shelltest::XWindowNamed("see-through");
    if (at && at->viewable) {
      pressed = shelltest::Xdotool("mousemove " + std::to_string(at->x + 100) + " " + std::to_string(at->y + 50) +
                                   " click 1");
      load_may_end.Set();
      button = heard.WaitWhileOpen(ctx);
    }
    window->Quit();
    return nullptr;
  };
  o.methods["Heard"] = [&](const Context&, const Json& args) -> Result<Json> {
    heard.Set(args.at(0));
    return nullptr;
  };
  o.on_startup = [&](Window& w) { window = &w; };
  o.on_shutdown = [&](Window&) { load_may_end.Set(); };
  Watchdog watchdog(&window);
  ASSERT_FALSE(shell::Run(std::move(o)));
  ASSERT_TRUE(listening) << "the page never said it listens";
  ASSERT_TRUE(at && at->viewable) << "the window never showed";
  EXPECT_EQ(pressed, "");
  EXPECT_EQ(button, Json(0)) << "the press never reached the page";
  EXPECT_FALSE(watchdog.fired()) << "the watchdog ended the window";
}

TEST(ShellWindow, OperationsFromAWorkerReachTheWindow) {
  REQUIRE_DISPLAY();
  std::string png = ToolOutput("convert", {"-size", "2x2", "xc:red", "png:-"});
  ASSERT_FALSE(png.empty()) << "ImageMagick's convert is missing";
  Result<std::vector<Screen>> screens = Fail(Error::New("not asked"));
  double zoom_before = 0, zoom_after = 0;
  std::optional<Position> position;
  Error clip_ok, clip_bad, reveal, option_like;
  std::vector<std::string> opened;
  std::thread worker;
  Options o;
  o.open_external = [&](std::string_view what) {
    opened.emplace_back(what);
    return Error();
  };
  o.size = {400, 300};
  o.zoom = 1.25;
  o.assets = ServeFiles({{"index.html", "<p>ops</p>"}});
  o.on_dom_ready = [&](Window& w) {
    worker = std::thread([&] {
      screens = w.Screens();
      zoom_before = w.Zoom();
      w.SetZoom(1.5);
      zoom_after = w.Zoom();
      position = w.GetPosition();
      clip_ok = w.SetClipboardImage(png);
      clip_bad = w.SetClipboardImage("not an image");
      reveal = w.RevealPath("/nowhere/folder/file.txt");
      option_like = w.OpenExternal("--help");
      w.Quit();
    });
  };
  ASSERT_FALSE(shell::Run(std::move(o)));
  worker.join();
  ASSERT_TRUE(screens) << screens.error().Text();
  ASSERT_EQ(screens->size(), 1u);
  EXPECT_EQ((*screens)[0].size, (Size{1024, 768}));
  EXPECT_EQ(zoom_before, 1.25);
  EXPECT_EQ(zoom_after, 1.5);
  EXPECT_TRUE(position.has_value()) << "X lets a window read its position";
  EXPECT_FALSE(clip_ok) << clip_ok.Text();
  EXPECT_TRUE(clip_bad);
  // No file manager answers here, so the folder is opened; what looks like an option
  // of the opener never reaches it.
  EXPECT_FALSE(reveal) << reveal.Text();
  EXPECT_TRUE(option_like);
  EXPECT_EQ(opened, std::vector<std::string>{"/nowhere/folder"});
}

// The clipboard's text against other clients of the private display (xclip): what
// the window writes is read back, by it and by them; what they write, it reads; and
// only a protected value carries the password manager's hint.
TEST(ShellWindow, TheClipboardTextIsSharedWithTheDisplaysOtherClients) {
  REQUIRE_DISPLAY();
  ASSERT_TRUE(shelltest::ToolInstalled("xclip")) << "xclip is missing";
  Result<std::string> own = Fail(Error::New("not read"));
  Result<std::string> theirs = Fail(Error::New("not read"));
  std::string plain_targets, secret_targets, hint, pasted;
  std::thread worker;
  Options o;
  o.size = {400, 300};
  o.assets = ServeFiles({{"index.html", "<p>clipboard</p>"}});
  o.on_dom_ready = [&](Window& w) {
    worker = std::thread([&] {
      Error first = w.WriteClipboardText("plain words", false);
      EXPECT_FALSE(first) << first.Text();
      own = w.ReadClipboardText();
      plain_targets = ToolOutput("xclip", {"-selection", "clipboard", "-o", "-t", "TARGETS"}, true);
      EXPECT_FALSE(w.WriteClipboardText("sk-secret-1", true));
      secret_targets = ToolOutput("xclip", {"-selection", "clipboard", "-o", "-t", "TARGETS"}, true);
      hint = ToolOutput("xclip", {"-selection", "clipboard", "-o", "-t", "x-kde-passwordManagerHint"}, true);
      pasted = ToolOutput("xclip", {"-selection", "clipboard", "-o"}, true);
      // xclip keeps serving its text in the background until another owner comes.
      proc::Command offer(Context::Background(), "xclip", {"-selection", "clipboard", "-i"});
      offer.std_in = proc::Stdio::From("from another client");
      EXPECT_FALSE(offer.Run());
      for (auto until = std::chrono::steady_clock::now() + kTestEventWait;
           std::chrono::steady_clock::now() < until;) {
        theirs = w.ReadClipboardText();
        if (theirs && *theirs == "from another client") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_FALSE(w.WriteClipboardText("done", false));
      w.Quit();
    });
  };
  ASSERT_FALSE(shell::Run(std::move(o)));
  worker.join();
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(*own, "plain words");
  EXPECT_NE(plain_targets.find("UTF8_STRING"), std::string::npos) << plain_targets;
  EXPECT_EQ(plain_targets.find("x-kde-passwordManagerHint"), std::string::npos) << plain_targets;
  EXPECT_NE(secret_targets.find("x-kde-passwordManagerHint"), std::string::npos) << secret_targets;
  EXPECT_EQ(hint, "secret");
  EXPECT_EQ(pasted, "sk-secret-1");
  ASSERT_TRUE(theirs) << theirs.error().Text();
  EXPECT_EQ(*theirs, "from another client");
}

// Whether a socket of process pid listens on the loopback TCP port: WebKit's inspector
// servers listen in the process that makes the web context, and a connection alone
// could reach a program elsewhere that bound the same number itself.
bool ProcessListensOn(pid_t pid, int port) {
  return testpeers::HoldsAnyOf(pid, testpeers::ListenersOn(port));
}

// WebKit opens a remote inspector on the address WEBKIT_INSPECTOR_SERVER names, or an
// HTTP one on WEBKIT_INSPECTOR_HTTP_SERVER's, whoever set them; either drives the page
// and its bound methods. It reads them once a process, for its first web context, and
// with both set opens only the HTTP one: each row therefore starts a window program of
// its own with one of them on a port held bound but not listening, which WebKit's
// listener (SO_REUSEADDR) can still take and nothing else on the machine is given. A
// normal start leaves the port unanswered; the automation switch keeps the address
// WebKitWebDriver reaches the window through.
TEST(ShellWindow, NormalStartOpensNoInspectorPort) {
  REQUIRE_DISPLAY();
  struct Row {
    std::string name;
    std::string variable;
    bool automation;
    bool listens;
  };
  const Row rows[] = {
      {"a normal start", "WEBKIT_INSPECTOR_SERVER", false, false},
      {"a normal start", "WEBKIT_INSPECTOR_HTTP_SERVER", false, false},
      {"the automation switch", "WEBKIT_INSPECTOR_SERVER", true, true},
  };
  // A program elsewhere that binds a number of its own choosing can still take the held
  // port before the window binds it; the window then says so, and the row is run again
  // on a new port.
  static constexpr std::string_view kInspectorLost = "Failed to start remote inspector server";
  for (const Row& row : rows) {
    for (int attempt = 0;; ++attempt) {
      testpeers::ReservedPort held;
      const std::string other =
          row.variable == "WEBKIT_INSPECTOR_SERVER" ? "WEBKIT_INSPECTOR_HTTP_SERVER" : "WEBKIT_INSPECTOR_SERVER";
      ScopedEnv env({{row.variable, "127.0.0.1:" + std::to_string(held.port())}, {other, std::nullopt}});
      std::vector<std::string> argv = {KESTRUNE_DRIVER_FIXTURE};
      if (row.automation) argv.push_back("--automation");
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      int out[2];
      ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_adddup2(&actions, out[1], 2);
      pid_t pid = -1;
      const int spawned = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(out[1]);
      ASSERT_EQ(spawned, 0) << row.name;
      ASSERT_GT(pid, 0) << row.name;
      // Only this end: the program's own writes never find the pipe full and give up.
      ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
      std::string said;
      bool ended = false;  // the pipe: the program and its web processes are gone
      auto drain = [&](int wait_ms) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
        if (n == 0) ended = true;
      };
      // The web context is made before the page loads.
      for (auto until = std::chrono::steady_clock::now() + kTestEventWait;
           !ended && said.find("page ready\n") == std::string::npos && std::chrono::steady_clock::now() < until;)
        drain(1000);
      const bool ready = said.find("page ready\n") != std::string::npos;
      const bool listens = ready && ProcessListensOn(pid, held.port());
      ::kill(pid, SIGTERM);
      // Read on the way out too, so that a full pipe never holds the program up.
      int status = 0;
      while (::waitpid(pid, &status, WNOHANG) == 0) drain(100);
      drain(0);
      ::close(out[0]);
      ASSERT_TRUE(ready) << row.name << " with " << row.variable << ": the page never came up\n" << said;
      if (row.listens && !listens && said.find(kInspectorLost) != std::string::npos && attempt < 5) continue;
      EXPECT_EQ(listens, row.listens) << row.name << " with " << row.variable << "\n" << said;
      break;
    }
  }
}

// The X server here renders GL with Mesa in software: the window finds that out from
// the toolkit's own GL context and draws its page without GPU compositing, unless told
// either way.
TEST(ShellWindow, ASoftwareGLRendererDrawsThePageWithoutGPUCompositing) {
  REQUIRE_DISPLAY();
  const char* was = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  std::optional<std::string> saved;
  if (was != nullptr) saved = was;
  unsetenv("LIBGL_ALWAYS_SOFTWARE");
  struct Case {
    std::optional<bool> disable_gpu;
    bool want_gpu;
    bool asks_renderer;
  };
  for (const Case& c : {Case{std::nullopt, false, true}, Case{false, true, false}, Case{true, false, false}}) {
    std::string renderer;
    bool gpu = !c.want_gpu;
    Options o;
    o.disable_gpu = c.disable_gpu;
    o.assets = ServeFiles({{"index.html", "<p>plain</p>"}});
    o.on_dom_ready = [&](Window& w) {
      renderer = w.GLRenderer();
      gpu = w.GPUCompositing();
      w.Quit();
    };
    Error err = shell::Run(std::move(o));
    ASSERT_FALSE(err) << err.Text();
    const std::string which = c.disable_gpu ? (*c.disable_gpu ? "off" : "on") : "unset";
    EXPECT_EQ(gpu, c.want_gpu) << "switch " << which << ", renderer " << renderer;
    if (c.asks_renderer) EXPECT_TRUE(SoftwareGLRenderer(renderer, std::nullopt)) << "renderer: " << renderer;
    else EXPECT_EQ(renderer, "") << "switch " << which;
  }
  if (saved) setenv("LIBGL_ALWAYS_SOFTWARE", saved->c_str(), 1);
}

TEST(ShellWindow, SoftwareGLRenderersAreToldFromHardwareOnes) {
  struct Case {
    std::string renderer;
    std::optional<std::string> always_software;
    bool want;
  };
  for (const Case& c : {Case{"llvmpipe (LLVM 19.1.7, 256 bits)", std::nullopt, true},
                        Case{"Gallium 0.4 on softpipe", std::nullopt, true},
                        Case{"Mesa X11 swrast", std::nullopt, true},
                        Case{"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)",
                             std::nullopt, true},
                        Case{"Software Rasterizer", std::nullopt, true},
                        Case{"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", std::nullopt, false},
                        Case{"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", std::nullopt, false},
                        Case{"NVIDIA GeForce RTX 3070/PCIe/SSE2", std::nullopt, false},
                        Case{"", std::nullopt, false},
                        Case{"NVIDIA GeForce RTX 3070/PCIe/SSE2", "1", true},
                        Case{"Mesa Intel(R) UHD Graphics 620", "TRUE", true},
                        Case{"Mesa Intel(R) UHD Graphics 620", "0", false},
                        Case{"Mesa Intel(R) UHD Graphics 620", "", false},
                        Case{"llvmpipe (LLVM 19.1.7, 256 bits)", "0", true}}) {
    std::optional<std::string_view> always;
    if (c.always_software) always = *c.always_software;
    EXPECT_EQ(SoftwareGLRenderer(c.renderer, always), c.want)
        << c.renderer << " / " << c.always_software.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kestrune::shell

// The toolkit's own allocations that live until the process ends (font caches, the
// script engine's per-thread data) are not leaks of this code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libwebkit2gtk-4.1.so\n";
}
