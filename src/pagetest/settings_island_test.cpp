// The floating status window's page when the window keeps closing as soon as it opens:
// the App's own island runtime, with a window program that exits at once and the
// relaunch delays on a clock the test moves, gives up after five quick exits; its
// settings page says when, and "Start it again" starts the window once more.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/test_wait.h"
#include "base/timer_queue.h"
#include "desktop/island/island_runtime.h"
#include "fileutil/test_util.h"
#include "pagetest/layout_check.h"
#include "pagetest/page_scenarios.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

// Counts the window processes the runtime started and saw end.
struct IslandChildren {
  std::mutex mu;
  std::condition_variable cv;
  size_t started = 0, ended = 0;
  void Bump(size_t& n) {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  bool Await(const size_t& n, size_t want, std::chrono::milliseconds bound = kTestEventWait) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return n >= want; });
  }
};

// Outlives every timer queue made over it, whatever the order the App lets them go.
FakeClock& IslandClock() {
  static FakeClock* clock = new FakeClock();
  return *clock;
}

class IslandProgramTree : public fileutil::testing::TempDir {
 public:
  // In a folder of that name inside the tree, when one is given.
  explicit IslandProgramTree(std::string folder = "") : folder_(std::move(folder)) {}
  std::string Program() const { return folder_.empty() ? Join("kestrune-island") : Join(folder_ + "/kestrune-island"); }
  void Write(mode_t mode) const {
    if (!folder_.empty()) std::filesystem::create_directories(Join(folder_));
    std::ofstream(Program(), std::ios::binary) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::chmod(Program().c_str(), mode), 0);
  }

 private:
  std::string folder_;
};


struct IslandParts {
  FakeClock* clock = &IslandClock();
  std::shared_ptr<TimerQueue> timers = std::make_shared<TimerQueue>(*clock);
  std::shared_ptr<IslandChildren> children = std::make_shared<IslandChildren>();
  std::shared_ptr<desktop::DynamicIslandRuntime> island;
  std::shared_ptr<IslandProgramTree> tree;  // where the window's program is, when a test makes one
};

IslandParts MakeIslandParts(std::string program = "/bin/false") {
  IslandParts p;
  desktop::IslandRuntimeOptions o;
  o.build_mode = "enabled";
  o.child_command = std::vector<std::string>{std::move(program)};
  o.timers = p.timers;
  o.child_started = [c = p.children](pid_t) { c->Bump(c->started); };
  o.child_ended = [c = p.children](pid_t) { c->Bump(c->ended); };
  p.island = desktop::NewDynamicIslandRuntime(std::move(o));
  return p;
}

// Lines of the desktop's settings, as its pages save them, read at the start.
void IslandDesktopLines(const std::string& config, const std::string& lines) {
  std::string text;
  {
    std::ifstream in(config);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto at = text.find("[desktop]\n");
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(at + 10, lines + "\n");
  std::ofstream out(config, std::ios::trunc);
  out << text;
}

class IslandGaveUpPage : public LiveApp {
 protected:
  IslandGaveUpPage() : IslandGaveUpPage(MakeIslandParts()) {}
  explicit IslandGaveUpPage(IslandParts parts)
      : LiveApp(nullptr, [island = parts.island](desktop::AppServices& s) { s.island = island; }),
        parts_(std::move(parts)) {}
  ~IslandGaveUpPage() override { parts_.island->Stop(); }

  // Each quick exit's relaunch falls due on the moved clock, until the fifth ends them.
  void ExitFiveTimes() {
    IslandChildren& c = *parts_.children;
    for (size_t i = 1; i <= 5; ++i) {
      ASSERT_TRUE(c.Await(c.ended, i)) << "window " << i << " did not end";
      if (i == 5) break;
      // The relaunch is due within a minute of the clock once it is set; the clock
      // moves on until the next window starts.
      for (int minutes = 0; minutes < 120 && !c.Await(c.started, i + 1, std::chrono::milliseconds(50)); ++minutes) {
        parts_.clock->Advance(std::chrono::minutes(1));
        parts_.timers->Settle();
      }
      ASSERT_TRUE(c.Await(c.started, i + 1)) << "window " << i + 1 << " did not start";
    }
    // Nothing more is started, however far the clock goes.
    parts_.clock->Advance(std::chrono::hours(1));
    parts_.timers->Settle();
  }

  IslandParts parts_;
};

TEST_F(IslandGaveUpPage, ThePageSaysWhenItGaveUpAndStartsItAgain) {
  REQUIRE_BROWSER();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(ExitFiveTimes());
  ASSERT_TRUE(parts_.island->WindowGaveUpAt().has_value());
  constexpr const char* kGaveUp = R"js(() => {
    const g = document.querySelector(".island-settings .island-gave-up");
    return { shown: !!g && !g.hidden, text: g?.querySelector("p")?.textContent ?? "",
             status: document.querySelector(".island-settings .settings-status")?.textContent ?? "" };
  })js";
  auto run = page_.Run(Steps({Click(".open-settings"), WaitFor("#settings:not([hidden])"),
                              Click("#settings .settings-nav-item[data-page=dynamic-island]"),
                              WaitFor(".island-settings .island-gave-up:not([hidden]) .island-restart"), Eval(kGaveUp),
                              Click(".island-settings .island-restart"),
                              WaitText(".island-settings .settings-status", "Starting the floating status window again"),
                              WaitFor(".island-settings .island-gave-up[hidden]"), Eval(kGaveUp)}),
                       0, OutputPath("settings-island-gave-up.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& told = run->results[0];
  EXPECT_EQ(told["shown"], true);
  EXPECT_NE(told["text"].get<std::string>().find("closed each time it opened, so Kestrune stopped starting it at "),
            std::string::npos)
      << told;
  EXPECT_EQ(run->results[1]["shown"], false);
  EXPECT_TRUE(parts_.children->Await(parts_.children->started, 6)) << "the window was not started again";
  EXPECT_FALSE(parts_.island->WindowGaveUpAt().has_value());
}

// In a Chinese window the time it gave up is written the Chinese way, with no AM or PM.
TEST_F(IslandGaveUpPage, InAChineseWindowTheTimeItGaveUpIsWrittenTheChineseWay) {
  REQUIRE_BROWSER();
  ASSERT_NO_FATAL_FAILURE(IslandDesktopLines(dir_.Join("config") + "/config.toml", "language = \"zh\""));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(ExitFiveTimes());
  auto run = page_.Run(Steps({Click(".open-settings"), WaitFor("#settings:not([hidden])"),
                              Click("#settings .settings-nav-item[data-page=dynamic-island]"),
                              WaitFor(".island-settings .island-gave-up:not([hidden]) .island-restart"),
                              Eval(R"js(() => document.querySelector(".island-settings .island-gave-up p").textContent)js")}),
                       0, OutputPath("settings-island-gave-up-zh.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const std::string said = run->results[0].get<std::string>();
  EXPECT_TRUE(std::regex_match(said, std::regex("悬浮状态窗口每次打开后都立即关闭，因此 Kestrune 在 [0-9]{1,2}:[0-9]{2}:[0-9]{2} "
                                                "停止了启动它。")))
      << said;
}

// Where a build left the window's program out, or left it a file that cannot be run:
// the program is never started, and the settings page says that the window could not
// start and why, naming the program; once the program is put right, "Start it again"
// starts it and the words go.
struct UnstartableCase {
  const char* name;
  bool written;  // the program is there, but without the right to run it
  const char* says;
  const char* says_zh;  // in Simplified, then Traditional Chinese
  const char* says_tw;
  // A folder the program sits in: a long one without a space or a hyphen, which the
  // page must break to keep inside the window.
  const char* folder = "";
};
void PrintTo(const UnstartableCase& c, std::ostream* os) { *os << c.name; }

class IslandCannotStartPage : public LiveApp, public ::testing::WithParamInterface<UnstartableCase> {
 protected:
  IslandCannotStartPage() : IslandCannotStartPage(Prepared()) {}
  explicit IslandCannotStartPage(IslandParts parts)
      : LiveApp(nullptr, [island = parts.island](desktop::AppServices& s) { s.island = island; }),
        parts_(std::move(parts)) {}
  ~IslandCannotStartPage() override { parts_.island->Stop(); }

  static IslandParts Prepared() {
    auto tree = std::make_shared<IslandProgramTree>(GetParam().folder);
    if (GetParam().written) tree->Write(0644);
    IslandParts parts = MakeIslandParts(tree->Program());
    parts.tree = std::move(tree);
    return parts;
  }

  IslandProgramTree& ProgramTree() { return *parts_.tree; }

  // The island's settings page opened on a fresh page load, then the steps.
  static Json OnIslandPage(std::initializer_list<Json> then) {
    Json steps = Steps({Click(".open-settings"), WaitFor("#settings:not([hidden])"),
                        Click("#settings .settings-nav-item[data-page=dynamic-island]"),
                        WaitFor(".island-settings .settings-status:not([data-pending])")});
    for (const Json& step : Steps(then)) steps.push_back(step);
    return steps;
  }

  IslandParts parts_;
};

TEST_P(IslandCannotStartPage, TheSettingsPageSaysWhyAndStartsItOncePutRight) {
  REQUIRE_BROWSER();
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string program = ProgramTree().Program();
  std::optional<std::string> said = parts_.island->WindowStartFailure();
  ASSERT_TRUE(said.has_value()) << "the runtime did not keep why the window could not start";
  EXPECT_EQ(parts_.children->started, 0u);
  constexpr const char* kShown = R"js(() => {
    const g = document.querySelector(".island-settings .island-gave-up");
    return { shown: !!g && !g.hidden, text: g?.textContent ?? "",
             status: document.querySelector(".island-settings .settings-status")?.textContent ?? "" };
  })js";
  auto run = page_.Run(OnIslandPage({WaitFor(".island-settings .island-gave-up:not([hidden]) .island-cannot-start"),
                                     Eval(kShown)}),
                       0, OutputPath(std::string("settings-island-cannot-start-") + GetParam().name + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& told = run->results[0];
  EXPECT_EQ(told["shown"], true);
  const std::string text = told["text"].get<std::string>();
  EXPECT_NE(text.find("The floating status window could not start."), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("Its program ") + program + GetParam().says), std::string::npos) << text;
  EXPECT_NE(text.find("Start it again"), std::string::npos) << text;

  // Asked again while nothing changed: still said, and no start is claimed.
  auto again = page_.Run(OnIslandPage({Click(".island-settings .island-restart"),
                                       WaitFor(".island-settings .settings-status:not([data-pending])"),
                                       WaitFor(".island-settings .island-gave-up:not([hidden]) .island-cannot-start"),
                                       Eval(kShown)}),
                         0, "");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->results[0]["shown"], true);
  EXPECT_EQ(again->results[0]["status"].get<std::string>().find("Starting"), std::string::npos) << again->results[0];

  // The program put right: the next try starts it and the page has nothing to say.
  ProgramTree().Write(0755);
  auto fixed = page_.Run(OnIslandPage({Click(".island-settings .island-restart"),
                                WaitText(".island-settings .settings-status", "Starting the floating status window again"),
                                WaitFor(".island-settings .island-gave-up[hidden]"), Eval(kShown)}),
                         0, "");
  ASSERT_TRUE(fixed) << fixed.error().Text();
  EXPECT_EQ(fixed->results[0]["shown"], false);
  EXPECT_TRUE(parts_.children->Await(parts_.children->started, 1)) << "the program was not started once put right";
  EXPECT_FALSE(parts_.island->WindowStartFailure().has_value());
}

// In a Chinese window at its smallest size and the largest text, the page says it in
// the interface's script, the program named as it is, and fits the window; switched
// to Traditional Chinese, the page and the back end's reason follow.
TEST_P(IslandCannotStartPage, ItIsSaidInChineseInTheSmallestWindowAtTheLargestText) {
  REQUIRE_BROWSER();
  ASSERT_NO_FATAL_FAILURE(IslandDesktopLines(dir_.Join("config") + "/config.toml", "language = \"zh\"\nscale = \"xxlarge\""));
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string program = ProgramTree().Program();
  constexpr const char* kSaid = R"js(() => [...document.querySelectorAll(".island-settings .island-gave-up > *")].map((e) => e.textContent))js";
  const Json look = Eval(testing::kLayoutFaults, "island settings");
  Json steps = Steps({Json{{"viewport", {760, 480}}}});
  for (const Json& step : OnIslandPage({WaitFor(".island-settings .island-gave-up:not([hidden]) .island-cannot-start"), Eval(kSaid), look,
                                        Click("#settings .settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
                                        WaitFor(".settings-status:not([data-pending])"),
                                        Json{{"select", {"[data-field=general-language]", "zh-TW"}}},
                                        WaitText("#settings .settings-header h1", "設定"),
                                        Click("#settings .settings-nav-item[data-page=dynamic-island]"),
                                        WaitText(".island-settings .island-cannot-start", "它的程式"), Eval(kSaid), look,
                                        Eval(R"js(() => [innerWidth, innerHeight, getComputedStyle(document.documentElement).fontSize])js")}))
    steps.push_back(step);
  auto run = page_.Run(steps, 0, OutputPath(std::string("settings-island-cannot-start-zh-") + GetParam().name + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& r = run->results;
  ASSERT_EQ(r.size(), 5u) << r.dump(1);
  EXPECT_EQ(r[0], Json::array({"悬浮状态窗口无法启动。", "它的程序 " + program + GetParam().says_zh, "重新启动它"}));
  EXPECT_EQ(r[1], Json::array()) << "the layout in Simplified Chinese";
  EXPECT_EQ(r[2], Json::array({"懸浮狀態視窗無法啟動。", "它的程式 " + program + GetParam().says_tw, "重新啟動它"}));
  EXPECT_EQ(r[3], Json::array()) << "the layout in Traditional Chinese";
  EXPECT_EQ(r[4], Json::array({760, 480, "18px"}));
}

INSTANTIATE_TEST_SUITE_P(Builds, IslandCannotStartPage,
                         ::testing::Values(UnstartableCase{"Missing", false, " is missing.", " 不存在。", " 不存在。"},
                                UnstartableCase{"NotExecutable", true, " cannot be run: it is not an executable file.",
                                                " 无法运行：这不是可执行文件。", " 無法執行：這不是可執行檔。"},
                                UnstartableCase{"NotExecutableUnderALongFolder", true, " cannot be run: it is not an executable file.",
                                                " 无法运行：这不是可执行文件。", " 無法執行：這不是可執行檔。",
                                                "TheBuildsOutputFolderOfTheFloatingStatusWindowAsAPackagerNamedIt"
                                                "WithoutASpaceOrAHyphenInItsNameSoThatNothingBreaksItButThePage"}),
                         [](const ::testing::TestParamInfo<UnstartableCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kestrune::frontend
