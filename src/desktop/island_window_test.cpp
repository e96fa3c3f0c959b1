// The island's own process end to end: the kestrune executable started in the island
// role under a private X server, its real window read with xwininfo and xprop,
// pressed with xdotool, and its page driven through WebKitWebDriver; and the child
// ending with its parent.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/test_wait.h"
#include "fileutil/test_util.h"
#include "platform/shell/webdriver_test_util.h"
#include "platform/shell/x11_probe_test_util.h"
#include "platform/shell/xvfb_test.h"

namespace kestrune::desktop {
namespace {

using std::chrono::steady_clock;
constexpr auto kBound = kTestEventWait;
// The title of the island in the Simplified Chinese interface these cases run in.
constexpr const char* kTitle = "Kestrune 灵动岛";

using shell::shelltest::ToolOutput;
using shell::shelltest::XWindowInfo;
using shell::shelltest::Xdotool;

std::optional<XWindowInfo> QueryIsland() { return shell::shelltest::XWindowNamed(kTitle); }
std::optional<XWindowInfo> QueryIslandTitled(const std::string& title) { return shell::shelltest::XWindowNamed(title); }

// Polls what until it holds, within the bound; the last answer either way.
template <class F>
auto Await(F what, const std::function<bool(const decltype(what())&)>& holds) {
  auto got = what();
  for (auto until = steady_clock::now() + kBound; !holds(got) && steady_clock::now() < until; got = what())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return got;
}

using shell::shelltest::ViewableTopWindows;

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits for pid's end within the bound; whether it ended.
bool Reaped(pid_t pid, int* status) {
  for (auto until = steady_clock::now() + kBound; steady_clock::now() < until;) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class IslandWindowProcess : public ::testing::Test {
 protected:
  IslandWindowProcess()
      : env_({{"HOME", dir_.Join("home")},
              {"KESTRUNE_HOME", dir_.Join("config")},
              {"KESTRUNE_STATE_HOME", dir_.Join("state")},
              {"KESTRUNE_CACHE_HOME", dir_.Join("cache")},
              {"KESTRUNE_CONTROL_PLANE_URL", std::nullopt},
              {"KESTRUNE_LANG", "zh_CN.UTF-8"},
              {"XDG_RUNTIME_DIR", dir_.Join("run")}}) {
    for (const char* d : {"home", "config", "state", "cache", "run"}) std::filesystem::create_directories(dir_.Join(d));
  }

  std::string Island(const std::string& name) { return dir_.Join("state") + "/dynamic-island/" + name; }

  fileutil::testing::TempDir dir_;
  ScopedEnv env_;
};

#define REQUIRE_DISPLAY_AND_TOOLS()                                                                  \
  do {                                                                                               \
    if (!shell::shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shell::shelltest::Xvfb::Get().reason(); \
    if (!shell::shelltest::ToolInstalled("xdotool")) GTEST_SKIP() << "xdotool (scripts/install-deps.sh)";  \
  } while (0)

// The page side, through the driver: events caught, and bound calls awaited.
class IslandPage {
 public:
  explicit IslandPage(shell::shelltest::Driver& d) : driver_(d) {}
  bool Start(std::string* why) {
    if (!driver_.Ready()) {
      *why = "WebKitWebDriver did not answer";
      return false;
    }
    Json caps{{"capabilities",
               {{"alwaysMatch",
                 {{"webkitgtk:browserOptions",
                   {{"binary", KESTRUNE_PROGRAM}, {"args", {"--automation", "--kestrune-dynamic-island-preview"}}}},
                  {"timeouts", {{"script", shell::shelltest::Driver::kScriptLimitMs}}}}}}}};
    session_ = driver_.StartSessionWith(caps, why);
    if (session_.empty()) return false;
    driver_.Send("POST", "/session/" + session_ + "/timeouts", Json{{"script", shell::shelltest::Driver::kScriptLimitMs}});
    // Every event of the island's two kinds is kept in order for the test to read.
    Json got = Run(R"(
      const poll = () => {
        if (document.readyState !== 'complete' || typeof kestrune === 'undefined') return setTimeout(poll, 25);
        window.__heard = [];
        // The presses the page saw, for a failure to show.
        window.__pointer = [];
        for (const type of ['pointerdown', 'pointerup', 'pointercancel'])
          document.addEventListener(type, (e) => window.__pointer.push(
              [e.type, e.screenX, e.screenY, e.button, String(e.target?.className ?? '')]), true);
        for (const name of ['kestrune:dynamic-island-outside-pointer', 'kestrune:dynamic-island-menu-action'])
          window.addEventListener(name, (e) => window.__heard.push([e.type, e.detail]));
        done(window.__KESTRUNE_DYNAMIC_ISLAND__ === true ||
             location.href + ' ' + document.documentElement.outerHTML.slice(0, 400));
      };
      poll();)");
    if (got != true) *why = "the page did not load as the island's: " + got.dump();
    return got == true;
  }
  ~IslandPage() {
    if (!session_.empty()) driver_.Send("DELETE", "/session/" + session_);
  }

  // Runs body, in which done(value) ends the script.
  Json Run(const std::string& body) {
    auto got = driver_.RunAsync(session_, "const done = arguments[arguments.length - 1];\n" + body, Json::array());
    return got ? *got : Json("no answer");
  }
  Json Call(const std::string& method, const Json& args) {
    return Run("kestrune.call(" + Json(method).dump() + ", ..." + args.dump() +
               ").then((v) => done({value: v === undefined ? null : v}), (e) => done({error: String(e)}));");
  }
  Json Heard() { return Run("done(window.__heard);"); }
  // Waits in the page until it saw n presses end (true), or for the time given (false).
  Json PressesSeenWithin(size_t n, std::chrono::milliseconds within) {
    return Run("const until = Date.now() + " + std::to_string(within.count()) +
               "; const poll = () => window.__pointer.filter((p) => p[0] === 'pointerup').length >= " +
               std::to_string(n) + " ? done(true) : Date.now() > until ? done(false) : setTimeout(poll, 25); poll();");
  }
  // What the page saw of the presses and shows of the island, for a failure to tell.
  Json Seen() {
    return Run("const i = document.querySelector('#island'); done({pointer: window.__pointer, form: i.dataset.form, "
               "failed: i.querySelector('.island-failed')?.textContent ?? null});");
  }
  // Waits in the page until it shows an element of the selector.
  Json Drawn(const std::string& selector) {
    return Run("const poll = () => document.querySelector(" + Json(selector).dump() +
               ") ? done(true) : setTimeout(poll, 25); poll();");
  }
  // Waits in the page until n events have been heard, and answers them.
  Json HeardAtLeast(size_t n) {
    return Run("const poll = () => window.__heard.length >= " + std::to_string(n) +
               " ? done(window.__heard) : setTimeout(poll, 25); poll();");
  }

 private:
  shell::shelltest::Driver& driver_;
  std::string session_;
};

TEST_F(IslandWindowProcess, TheRealWindowFloatsSnapsHearsClicksAndShowsItsMenu) {
  REQUIRE_DISPLAY_AND_TOOLS();
  shell::shelltest::Driver driver;
  ASSERT_TRUE(driver.started()) << "WebKitWebDriver (scripts/install-deps.sh)";
  IslandPage page(driver);
  std::string why;
  ASSERT_TRUE(page.Start(&why)) << why;

  // Shown once the page is in, at 124 × 54 at the top centre of the 1024-wide screen.
  auto shown = Await(QueryIsland, [](const std::optional<XWindowInfo>& i) {
    return i && i->viewable && i->x == 450 && i->y == 12;
  });
  ASSERT_TRUE(shown && shown->viewable) << "the island was not shown";
  EXPECT_EQ(shown->x, 450);
  EXPECT_EQ(shown->y, 12);
  EXPECT_EQ(shown->width, 124);
  EXPECT_EQ(shown->height, 54);
  EXPECT_EQ(shown->depth, 32) << "an RGBA visual";
  std::string props = ToolOutput("xprop", {"-id", shown->id});
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"), std::string::npos) << "no decorations\n" << props;
  for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_STICKY"})
    EXPECT_NE(props.find(state), std::string::npos) << state << "\n" << props;

  // Dragged towards the left side and released: it glides 4 points from it.
  EXPECT_EQ(page.Call("MoveBy", Json::array({-400, 100})), (Json{{"value", nullptr}}));
  EXPECT_EQ(page.Call("SnapToEdge", Json::array({-300})), (Json{{"value", nullptr}}));
  auto snapped = Await(QueryIsland, [](const std::optional<XWindowInfo>& i) { return i && i->x == 4; });
  ASSERT_TRUE(snapped);
  EXPECT_EQ(snapped->x, 4);
  EXPECT_EQ(snapped->y, 112);
  std::ifstream position(Island("position.json"));
  Json saved = Json::parse(position);
  EXPECT_EQ(saved, (Json{{"anchorX", 4}, {"anchorY", 112}, {"edge", "left"}, {"saved", true}}));

  // A press elsewhere reaches the page once; one on the island itself does not.
  ASSERT_EQ(Xdotool("mousemove 900 700 click 1"), "");
  Json heard = page.HeardAtLeast(1);
  ASSERT_EQ(heard.size(), 1u) << heard.dump();
  EXPECT_EQ(heard[0], Json::array({"kestrune:dynamic-island-outside-pointer", Json::object()}));
  // A second configuration hears no press twice. The press on the island below wakes
  // it only once the page drew it asleep: before its first snapshot it has no shape
  // to press.
  EXPECT_EQ(page.Call("EnsureTransparent", Json::array()), (Json{{"value", nullptr}}));
  ASSERT_EQ(page.Drawn("#island[data-form=asleep] .island-asleep"), true);
  // The island tells a press on it from one elsewhere by where the pointer is when it
  // handles the press: the pointer stays until the page saw the press.
  ASSERT_EQ(Xdotool("mousemove 60 130 click 1"), "");
  ASSERT_EQ(page.PressesSeenWithin(1, kBound), true)
      << page.Seen().dump() << "\n" << ToolOutput("xwininfo", {"-id", shown->id}) << "\n"
      << ToolOutput("xdotool", {"getmouselocation", "--shell"});
  ASSERT_EQ(Xdotool("mousemove 800 600 click 1"), "");
  heard = page.HeardAtLeast(2);
  EXPECT_EQ(heard.size(), 2u) << heard.dump();

  // The menu opens at the pointer; Escape closes it and the call answers true. A press
  // elsewhere while it is open is no outside press.
  Json menu{{"primary", "Open"}, {"wake", "Wake"},         {"silence", "Silence"}, {"autoSnap", "Auto snap"},
            {"reset", "Reset"},  {"settings", "Settings"}, {"disable", "Disable"}, {"awake", true},
            {"autoSnapOn", true}};
  ASSERT_EQ(Xdotool("mousemove 60 130"), "");
  for (const char* close : {"key Escape", "mousemove 700 500 click 1", "key Down Return"}) {
    SCOPED_TRACE(close);
    std::set<std::string> before = ViewableTopWindows();
    auto answer = std::async(std::launch::async, [&] { return page.Call("ShowContextMenu", Json::array({menu})); });
    auto opened = Await(ViewableTopWindows, [&](const std::set<std::string>& now) { return now.size() > before.size(); });
    ASSERT_GT(opened.size(), before.size()) << "no menu appeared";
    // The menu shows before it holds the pointer and keyboard; what came between
    // reached the screen below it, so it is said again, with more time each round.
    auto wait = std::chrono::seconds(5);
    for (; wait <= kBound; wait *= 2) {
      ASSERT_EQ(Xdotool(close), "");
      if (answer.wait_for(wait) == std::future_status::ready) break;
    }
    ASSERT_EQ(answer.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(answer.get(), (Json{{"value", true}}));
    ASSERT_EQ(Xdotool("mousemove 60 130"), "");
  }
  // Choosing the first entry sent exactly one menu action; the press that closed the
  // menu sent nothing. One more outside press marks the end of what was sent.
  // The island reads the pointer when it handles a press (a raw press has no place),
  // so the pointer stays outside until the page heard it.
  ASSERT_EQ(Xdotool("mousemove 800 600 click 1"), "");
  heard = page.HeardAtLeast(4);
  ASSERT_EQ(heard.size(), 4u) << heard.dump();
  ASSERT_EQ(Xdotool("mousemove 60 130"), "");
  EXPECT_EQ(heard[2], Json::array({"kestrune:dynamic-island-menu-action", Json{{"action", "primary"}}}));
  EXPECT_EQ(heard[3][0], "kestrune:dynamic-island-outside-pointer");

  // The page files actions for the main process: its own for what the user did on
  // it (the press on the asleep island woke it, the menu's choice), and one called here.
  EXPECT_EQ(page.Call("Action", Json::array({"wake", "", "", "", 0, 0})), (Json{{"value", nullptr}}));
  auto filed = [&] {
    std::multiset<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Island("actions"))) {
      // Only a renamed file is whole; the one being written beside it is not yet.
      if (e.path().extension() != ".json") continue;
      std::ifstream in(e.path());
      names.insert(Json::parse(in).value("name", ""));
    }
    return names;
  };
  EXPECT_EQ(Await(filed, [](const std::multiset<std::string>& n) { return n.size() >= 3; }),
            (std::multiset<std::string>{"primary", "wake", "wake"}))
      << page.Seen().dump() << "\n" << ToolOutput("xwininfo", {"-id", shown->id}) << "\n"
      << ToolOutput("xdotool", {"mousemove", "60", "130", "getmouselocation", "--shell"});
  EXPECT_EQ(page.Call("Action", Json::array({"bogus"})),
            (Json{{"error", "Error: unsupported dynamic island action \"bogus\""}}));

  // The page's start-up settings come from a fresh App of the island's own process.
  Json startup = page.Call("StartupSettings", Json::array());
  ASSERT_TRUE(startup.contains("value")) << startup.dump();
  EXPECT_TRUE(startup["value"].contains("desktopLanguage")) << startup.dump();
  EXPECT_TRUE(startup["value"].contains("appearance")) << startup.dump();

  // A signal ends the island even though closing its window only hides it.
  std::string pid_prop = ToolOutput("xprop", {"-id", shown->id, "_NET_WM_PID"});
  pid_t island = std::atoi(pid_prop.c_str() + pid_prop.find('=') + 1);
  ASSERT_GT(island, 0) << pid_prop;
  ASSERT_EQ(kill(island, SIGTERM), 0);
  EXPECT_TRUE(Await([&] { return kill(island, 0) == 0; }, [](const bool& alive) { return !alive; }) == false)
      << "the island did not end on SIGTERM";
}

TEST_F(IslandWindowProcess, TheChildEndsWithItsParentAndASecondEndsAtOnce) {
  REQUIRE_DISPLAY_AND_TOOLS();
  pid_t parent = Spawn({"/bin/sleep", "1000"});
  ASSERT_GT(parent, 0);
  pid_t child = Spawn({KESTRUNE_PROGRAM, "--kestrune-dynamic-island", "--kestrune-parent-pid", std::to_string(parent)});
  ASSERT_GT(child, 0);
  // Its first placement is written once it holds the lease and shows its window.
  const std::string placed = Island("position.json");
  ASSERT_TRUE(Await([&] { return std::filesystem::exists(placed); }, [](const bool& b) { return b; }));
  auto shown = Await(QueryIsland, [](const std::optional<XWindowInfo>& i) { return i && i->viewable; });
  ASSERT_TRUE(shown && shown->viewable);
  // A second island for the same state root ends at once, quietly.
  pid_t second = Spawn({KESTRUNE_PROGRAM, "--kestrune-dynamic-island-preview"});
  int status = -1;
  ASSERT_TRUE(Reaped(second, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The parent goes: the child follows within the watch's next look.
  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  auto gone = steady_clock::now();
  ASSERT_TRUE(Reaped(child, &status)) << "the island outlived its parent";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::cerr << "the island ended " << std::chrono::duration<double>(steady_clock::now() - gone).count()
            << " s after its parent\n";
}

// The window's title is the desktop language's: the setting first, then the system's;
// a change of the setting while it runs retitles the same window.
TEST_F(IslandWindowProcess, TheWindowIsTitledInTheInterfaceLanguage) {
  REQUIRE_DISPLAY_AND_TOOLS();
  struct Case {
    std::string setting, system, title;
  } cases[] = {
      {"", "en_GB.UTF-8", "Kestrune floating window"},
      {"zh-TW", "en_GB.UTF-8", "Kestrune 靈動島"},
      {"en", "zh_CN.UTF-8", "Kestrune floating window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ScopedEnv system("KESTRUNE_LANG", c.system);
    std::ofstream(dir_.Join("config") + "/config.toml")
        << (c.setting.empty() ? std::string() : "[desktop]\nlanguage = \"" + c.setting + "\"\n");
    pid_t parent = Spawn({"/bin/sleep", "1000"});
    ASSERT_GT(parent, 0);
    auto start = [&] {
      return Spawn({KESTRUNE_PROGRAM, "--kestrune-dynamic-island", "--kestrune-parent-pid", std::to_string(parent)});
    };
    pid_t child = start();
    ASSERT_GT(child, 0);
    // A child that ended before its window showed is started again, as the island
    // runtime starts one: with many private X servers starting at once on a loaded
    // machine, a child was seen now and then unable to open its display.
    int restarts = 0;
    auto shown = Await(
        [&] {
          int ended = 0;
          if (restarts < 3 && waitpid(child, &ended, WNOHANG) == child) {
            ++restarts;
            child = start();
          }
          return QueryIslandTitled(c.title);
        },
        [](const std::optional<XWindowInfo>& i) { return i && i->viewable; });
    EXPECT_TRUE(shown && shown->viewable) << "no window titled " << c.title;
    if (c.setting == "en") {
      // The desktop language changed while the island runs: it is retitled at once.
      std::ofstream(dir_.Join("config") + "/config.toml") << "[desktop]\nlanguage = \"zh-TW\"\n";
      auto retitled = Await([&] { return QueryIslandTitled("Kestrune 靈動島"); },
                            [](const std::optional<XWindowInfo>& i) { return i && i->viewable; });
      EXPECT_TRUE(retitled && retitled->viewable) << "the island kept its old title";
      auto old = QueryIslandTitled(c.title);
      EXPECT_FALSE(old && old->viewable) << "a window still has the old title";
    }
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
    int status = -1;
    ASSERT_TRUE(Reaped(child, &status)) << "the island outlived its parent";
  }
}

}  // namespace
}  // namespace kestrune::desktop
