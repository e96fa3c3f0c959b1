// The island's own process end to end: the kestrune-island program started under a
// private X server, its real window read with xwininfo, xprop and the screen's pixels
// and pressed with xdotool, the snapshot written and the actions read as the main
// process writes and reads them; and the child ending with its parent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/test_wait.h"
#include "desktop/island/island_files.h"
#include "fileutil/test_util.h"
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

// The ids of the processes whose parent is pid.
std::set<pid_t> ChildrenOf(pid_t pid) {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.insert(std::atoi(name.c_str()));
  }
  return out;
}

// The red, green and blue of a "#RRGGBB" pixel; -1s for anything else.
std::array<int, 3> Channels(const std::string& hex) {
  if (hex.size() != 7 || hex[0] != '#') return {-1, -1, -1};
  return {std::stoi(hex.substr(1, 2), nullptr, 16), std::stoi(hex.substr(3, 2), nullptr, 16),
          std::stoi(hex.substr(5, 2), nullptr, 16)};
}

bool Near(const std::string& hex, std::array<int, 3> want) {
  std::array<int, 3> got = Channels(hex);
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > 40) return false;
  return true;
}

TEST_F(IslandWindowProcess, TheRealWindowDrawsTheSnapshotFilesClicksMovesAndShowsItsMenu) {
  REQUIRE_DISPLAY_AND_TOOLS();
  pid_t parent = Spawn({"/bin/sleep", "1000"});
  ASSERT_GT(parent, 0);
  pid_t island = Spawn({KESTRUNE_ISLAND_PROGRAM, "--kestrune-dynamic-island", "--kestrune-parent-pid", std::to_string(parent)});
  ASSERT_GT(island, 0);
  // Ends what is still running of the two, whatever the test's end. Only a real id
  // is signalled: kill(0) or kill(-1) would reach every process of the group or user.
  struct Ends {
    pid_t parent, island;
    ~Ends() {
      for (pid_t pid : {island, parent})
        if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } ends{parent, island};

  // Shown at 124 × 54 at the top centre of the 1024-wide screen.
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
  // It draws the pill itself: no web engine's process runs under it.
  EXPECT_EQ(ChildrenOf(island), std::set<pid_t>{});

  // The main process writes the island's settings (auto-snap off) and a running task's
  // snapshot: the pill widens for its name, and its dot takes the state's colour.
  DynamicIslandSettingsView settings = DefaultDynamicIslandSettings(true);
  settings.auto_snap = false;
  ASSERT_FALSE(WriteDynamicIslandJSON(Island("settings.json"), Json(settings)));
  DynamicIslandSnapshotView s;
  s.enabled = true;
  s.awake = true;
  s.generation = 7;
  s.state = "done";
  s.skin = "icy";
  s.task_id = "t1";
  s.binding_id = "b1";
  s.submission_id = "s1";
  s.run_generation = 2;
  s.project_name = "kestrune";
  s.task_title = "Fix the parser";
  s.activity = "completed";
  ASSERT_FALSE(WriteDynamicIslandJSON(Island("state.json"), Json(s)));
  // It grows around its top centre: the size and the place it takes are two steps of
  // the window system, so the wait is for both.
  auto wide = Await(QueryIsland, [](const std::optional<XWindowInfo>& i) {
    return i && i->width >= 190 && std::abs(i->x + i->width / 2 - 512) <= 1;
  });
  ASSERT_TRUE(wide && wide->width >= 190) << (wide ? wide->width : 0);
  EXPECT_EQ(wide->height, 54);
  EXPECT_EQ(wide->y, 12);
  EXPECT_LE(std::abs(wide->x + wide->width / 2 - 512), 1) << "it grew around its top centre";
  // The dot: 5 of margin, 1 of border and 14 of padding in, 10 across, mid-height.
  const int dot_x = wide->x + 5 + 1 + 14 + 5, dot_y = wide->y + 27;
  std::string dot = Await([&] { return shell::shelltest::ScreenPixel(dot_x, dot_y); },
                          [](const std::string& p) { return Near(p, {0x2f, 0x9e, 0x44}); });
  EXPECT_TRUE(Near(dot, {0x2f, 0x9e, 0x44})) << "the dot of a finished task is green, not " << dot;
  EXPECT_TRUE(Near(shell::shelltest::ScreenPixel(wide->x + 70, wide->y + 8), {0xec, 0xf4, 0xfc}))
      << "the icy pill is light";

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
  auto filed_at_least = [&](size_t n) {
    return Await(filed, [n](const std::multiset<std::string>& names) { return names.size() >= n; });
  };

  // A click on the pill opens the task it shows, named as the snapshot named it.
  ASSERT_EQ(Xdotool("mousemove " + std::to_string(wide->x + 60) + " " + std::to_string(wide->y + 27) + " click 1"), "");
  ASSERT_EQ(filed_at_least(1), (std::multiset<std::string>{"open"}));
  for (const auto& e : std::filesystem::directory_iterator(Island("actions"))) {
    std::ifstream in(e.path());
    Json a = Json::parse(in);
    EXPECT_EQ(a["taskId"], "t1");
    EXPECT_EQ(a["bindingId"], "b1");
    EXPECT_EQ(a["submissionId"], "s1");
    EXPECT_EQ(a["generation"], 7);
    EXPECT_EQ(a["runGeneration"], 2);
  }

  // Dragged by the pointer: the window follows it, and where it was let go is kept.
  auto drag_by = [](int from_x, int from_y, int dx, int dy) {
    std::string drag = "mousemove " + std::to_string(from_x) + " " + std::to_string(from_y) + " mousedown 1";
    for (int step = 1; step <= 10; ++step)
      drag += " mousemove " + std::to_string(from_x + dx * step / 10) + " " + std::to_string(from_y + dy * step / 10);
    return Xdotool(drag + " mouseup 1");
  };
  ASSERT_EQ(drag_by(wide->x + 60, wide->y + 27, -200, 150), "");
  const int moved_x = wide->x - 200, moved_y = wide->y + 150;
  auto moved = Await(QueryIsland, [&](const std::optional<XWindowInfo>& i) {
    return i && i->x == moved_x && i->y == moved_y;
  });
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->x, moved_x);
  EXPECT_EQ(moved->y, moved_y);
  const Json anchor{{"anchorX", moved_x + wide->width / 2}, {"anchorY", moved_y}, {"saved", true}};
  auto kept = Await(
      [&] {
        std::ifstream in(Island("position.json"));
        return Json::parse(in, nullptr, false);
      },
      [&](const Json& j) { return j == anchor; });
  EXPECT_EQ(kept, anchor);
  EXPECT_EQ(filed(), (std::multiset<std::string>{"open"})) << "a drag is no click";

  // With auto-snap on, a drag let go near the left side glides to 4 points from it,
  // which becomes its anchor.
  settings.auto_snap = true;
  settings.revision = 2;
  ASSERT_FALSE(WriteDynamicIslandJSON(Island("settings.json"), Json(settings)));
  // The island reads the settings with each snapshot: once its dot shows the new
  // snapshot's state, it holds them.
  s.state = "attention";
  ASSERT_FALSE(WriteDynamicIslandJSON(Island("state.json"), Json(s)));
  std::string orange = Await([&] { return shell::shelltest::ScreenPixel(moved_x + 25, moved_y + 27); },
                             [](const std::string& p) { return Near(p, {0xe0, 0x9a, 0x1f}); });
  ASSERT_TRUE(Near(orange, {0xe0, 0x9a, 0x1f})) << "the dot of a task waiting for the user is orange, not " << orange;
  ASSERT_EQ(drag_by(moved_x + 60, moved_y + 27, 40 - moved_x, 0), "");
  const Json snapped_at{{"anchorX", 4}, {"anchorY", moved_y}, {"edge", "left"}, {"saved", true}};
  Json snapped = Await(
      [&] {
        std::ifstream in(Island("position.json"));
        return Json::parse(in, nullptr, false);
      },
      [&](const Json& j) { return j == snapped_at; });
  EXPECT_EQ(snapped, snapped_at);
  auto glided = Await(QueryIsland, [](const std::optional<XWindowInfo>& i) { return i && i->x == 4; });
  ASSERT_TRUE(glided);
  EXPECT_EQ(glided->x, 4);
  EXPECT_EQ(glided->y, moved_y);

  // Expanded, a press anywhere else collapses it.
  s.expanded = true;
  ASSERT_FALSE(WriteDynamicIslandJSON(Island("state.json"), Json(s)));
  auto card = Await(QueryIsland, [](const std::optional<XWindowInfo>& i) { return i && i->height > 100; });
  ASSERT_TRUE(card && card->height > 100) << "the card did not show";
  ASSERT_EQ(Xdotool("mousemove 1000 740 click 1"), "");
  EXPECT_EQ(filed_at_least(2), (std::multiset<std::string>{"open", "collapse"}));

  // The menu opens at the pointer over the island; its first entry files its action.
  // A right click still held when the menu shows, as a person's often is (and any
  // click whose release the island reads after the menu is up), ends with a release
  // that leaves the menu open. The toolkit reads a release more than half a second
  // after its press as a choice, and one over no entry closes the menu; where this
  // machine takes longer than that to see the menu, a quick click opens it instead.
  const std::string on_pill = "mousemove " + std::to_string(4 + 60) + " " + std::to_string(moved_y + 27);
  std::set<std::string> before = ViewableTopWindows();
  auto menu_shown = [&] {
    return Await(ViewableTopWindows, [&](const std::set<std::string>& now) { return now.size() > before.size(); });
  };
  const auto pressed = steady_clock::now();
  ASSERT_EQ(Xdotool(on_pill + " mousedown 3"), "");
  auto opened = menu_shown();
  ASSERT_GT(opened.size(), before.size()) << "no menu appeared for a held right press";
  ASSERT_EQ(Xdotool("mouseup 3"), "");
  if (steady_clock::now() - pressed > std::chrono::milliseconds(400)) {
    std::cerr << "the menu took longer to show than a quick click lasts; opened again with a click\n";
    ASSERT_EQ(Xdotool("key Escape"), "");
    auto closed =
        Await(ViewableTopWindows, [&](const std::set<std::string>& now) { return now.size() == before.size(); });
    ASSERT_EQ(closed.size(), before.size()) << "the menu did not close";
    ASSERT_EQ(Xdotool(on_pill + " click 3"), "");
    opened = menu_shown();
    ASSERT_GT(opened.size(), before.size()) << "no menu appeared for a right click";
  }
  // The menu shows before it holds the pointer and keyboard; what came between
  // reached the screen below it, so it is said again, with more time each round.
  auto wait = std::chrono::seconds(5);
  std::multiset<std::string> names;
  for (; wait <= kBound; wait *= 2) {
    ASSERT_EQ(Xdotool("key Down Return"), "");
    auto until = steady_clock::now() + wait;
    for (names = filed(); names.size() < 3 && steady_clock::now() < until; names = filed())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (names.size() >= 3) break;
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"open", "collapse", "primary"}));

  // A signal ends the island even though closing its window only hides it.
  ASSERT_EQ(kill(island, SIGTERM), 0);
  int status = -1;
  ASSERT_TRUE(Reaped(island, &status)) << "the island did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ends.island = 0;  // reaped
}

TEST_F(IslandWindowProcess, TheChildEndsWithItsParentAndASecondEndsAtOnce) {
  REQUIRE_DISPLAY_AND_TOOLS();
  pid_t parent = Spawn({"/bin/sleep", "1000"});
  ASSERT_GT(parent, 0);
  pid_t child = Spawn({KESTRUNE_ISLAND_PROGRAM, "--kestrune-dynamic-island", "--kestrune-parent-pid", std::to_string(parent)});
  ASSERT_GT(child, 0);
  // Its first placement is written once it holds the lease and shows its window.
  const std::string placed = Island("position.json");
  ASSERT_TRUE(Await([&] { return std::filesystem::exists(placed); }, [](const bool& b) { return b; }));
  auto shown = Await(QueryIsland, [](const std::optional<XWindowInfo>& i) { return i && i->viewable; });
  ASSERT_TRUE(shown && shown->viewable);
  // A second island for the same state root ends at once, quietly.
  pid_t second = Spawn({KESTRUNE_ISLAND_PROGRAM, "--kestrune-dynamic-island-preview"});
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

// What a process maps, from /proc.
std::string MapsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The island's own program maps the toolkit and none of the web engine; the main
// program started with the island's switches (as an earlier build's main process
// starts its island) becomes that program in the same process; and a main program
// without the island's program beside it says so and fails.
TEST_F(IslandWindowProcess, TheIslandsProgramMapsNoWebEngineAndTheMainProgramsSwitchBecomesIt) {
  REQUIRE_DISPLAY_AND_TOOLS();
  const std::string island_program = std::filesystem::canonical(KESTRUNE_ISLAND_PROGRAM).string();
  for (const char* program : {KESTRUNE_ISLAND_PROGRAM, KESTRUNE_PROGRAM}) {
    SCOPED_TRACE(program);
    pid_t parent = Spawn({"/bin/sleep", "1000"});
    ASSERT_GT(parent, 0);
    pid_t child = Spawn({program, "--kestrune-dynamic-island", "--kestrune-parent-pid", std::to_string(parent)});
    ASSERT_GT(child, 0);
    struct Ends {
      pid_t parent, child;
      ~Ends() {
        for (pid_t pid : {child, parent})
          if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
      }
    } ends{parent, child};
    auto shown = Await(QueryIsland, [](const std::optional<XWindowInfo>& i) { return i && i->viewable; });
    ASSERT_TRUE(shown && shown->viewable) << "the island was not shown";
    std::error_code ec;
    EXPECT_EQ(std::filesystem::canonical("/proc/" + std::to_string(child) + "/exe", ec).string(), island_program)
        << "the window is not the island's own program";
    const std::string maps = MapsOf(child);
    EXPECT_NE(maps.find("libgtk-3.so"), std::string::npos) << maps;
    // Nor the GL driver (Mesa's software one alone holds tens of MB): it draws with cairo.
    // Nor the TLS libraries the settings' services link: it reads only its own files
    // and the language from the settings file.
    for (const char* engine :
         {"libwebkit2gtk", "libjavascriptcoregtk", "libsoup", "libGLX", "_dri.so", "libssl.so", "libgnutls.so"})
      EXPECT_EQ(maps.find(engine), std::string::npos) << "the island maps " << engine;
    EXPECT_EQ(ChildrenOf(child), std::set<pid_t>{});
    ASSERT_EQ(kill(parent, SIGKILL), 0);
    waitpid(parent, nullptr, 0);
    ends.parent = 0;
    int status = -1;
    ASSERT_TRUE(Reaped(child, &status)) << "the island outlived its parent";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ends.child = 0;
  }

  // The main program alone in a folder (a hard link: the kernel names the link it ran).
  const std::string lone = dir_.Join("lone");
  std::filesystem::create_directories(lone);
  if (::link(KESTRUNE_PROGRAM, (lone + "/kestrune").c_str()) != 0)
    GTEST_SKIP() << "the test folder is on another file system than the build: " << std::strerror(errno);
  const std::string err_path = dir_.Join("lone-err.txt");
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
  ASSERT_EQ(posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 0);
  std::string lone_program = lone + "/kestrune";
  std::vector<std::string> args{lone_program, "--kestrune-dynamic-island", "--kestrune-parent-pid",
                                std::to_string(::getpid())};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_TRUE(Reaped(pid, &status)) << "the lone program did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::ifstream in(err_path);
  const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(err, "Kestrune dynamic island failed: cannot start the floating window's program " + lone +
                     "/kestrune-island: No such file or directory\n");
}

// The window's title is the desktop language's: the setting first, then the system's;
// a change of the setting while it runs retitles the same window, also one that
// removes the setting by hand.
TEST_F(IslandWindowProcess, TheWindowIsTitledInTheInterfaceLanguage) {
  REQUIRE_DISPLAY_AND_TOOLS();
  struct Case {
    std::string file, system, title;
    // The file rewritten while the island runs, and the title that follows.
    std::optional<std::pair<std::string, std::string>> then = std::nullopt;
  } cases[] = {
      {"", "en_GB.UTF-8", "Kestrune floating window"},
      {"[desktop]\nlanguage = \"zh-TW\"\n", "en_GB.UTF-8", "Kestrune 靈動島"},
      {"[desktop]\nlanguage = \"en\"\n", "zh_CN.UTF-8", "Kestrune floating window",
       std::pair{"[desktop]\nlanguage = \"zh-TW\"\n", "Kestrune 靈動島"}},
      {"[desktop]\nlanguage = \"zh\"\nexpand_thinking = true\n", "en_GB.UTF-8", "Kestrune 灵动岛",
       std::pair{"[desktop]\nexpand_thinking = true\n", "Kestrune floating window"}},
      {"[desktop]\nlanguage = \"zh-TW\"\n", "zh_CN.UTF-8", "Kestrune 靈動島", std::pair{"", "Kestrune 灵动岛"}},
      // Written as the settings page does not write it, read as the main window reads it.
      {"default_model = \"a/b\"\n[ui]\ntheme = \"dark\"\n[desktop]\ntheme = \"dark\"\nlanguage = \" Zh_Hant \"\n",
       "en_GB.UTF-8", "Kestrune 靈動島"},
      {"desktop.language = \"zh\"\n", "en_GB.UTF-8", "Kestrune 灵动岛"},
      // A value the main window does not take, and a file that is no TOML: the system's.
      {"[desktop]\nlanguage = \"chinese\"\n", "en_GB.UTF-8", "Kestrune floating window"},
      {"[desktop\nlanguage = \"zh-TW\"\n", "en_GB.UTF-8", "Kestrune floating window"},
      {"[desktop]\nlanguage = 7\n", "zh_TW.UTF-8", "Kestrune 靈動島"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.title);
    ScopedEnv system("KESTRUNE_LANG", c.system);
    std::ofstream(dir_.Join("config") + "/config.toml", std::ios::trunc) << c.file;
    pid_t parent = Spawn({"/bin/sleep", "1000"});
    ASSERT_GT(parent, 0);
    auto start = [&] {
      return Spawn({KESTRUNE_ISLAND_PROGRAM, "--kestrune-dynamic-island", "--kestrune-parent-pid", std::to_string(parent)});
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
    if (c.then) {
      // The desktop language changed while the island runs: it is retitled at once.
      std::ofstream(dir_.Join("config") + "/config.toml") << c.then->first;
      auto retitled = Await([&] { return QueryIslandTitled(c.then->second); },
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
