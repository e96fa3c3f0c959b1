// The island runtime with a small helper program as its window process and a fake
// clock behind its timer queue: settings saved against revisions and rolled back,
// the child's command line and environment, its relaunch, back-off and end, the
// process probe and the idle silence.
#include "desktop/island/island_runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/test_wait.h"
#include "fileutil/temp_file.h"
#include "fileutil/test_util.h"
#include "proc/command.h"

namespace kestrune::desktop {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr auto kBound = kTestEventWait;
constexpr const char* kWarning = "dynamic island child keeps exiting; not restarting";
// While the runtime is started its action watcher's next poll is always pending.
constexpr size_t kWatcherTimers = 1;

// What the runtime told about its children, in order.
struct ChildLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<pid_t> started, ended;
  void Started(pid_t p) {
    std::lock_guard lock(mu);
    started.push_back(p);
    cv.notify_all();
  }
  void Ended(pid_t p) {
    std::lock_guard lock(mu);
    ended.push_back(p);
    cv.notify_all();
  }
  size_t Starts() {
    std::lock_guard lock(mu);
    return started.size();
  }
  pid_t AwaitStart(size_t n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kBound, [&] { return started.size() >= n; })) << "awaited start " << n;
    return started.size() >= n ? started[n - 1] : 0;
  }
  void AwaitEnd(size_t n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kBound, [&] { return ended.size() >= n; })) << "awaited end " << n;
  }
};

struct Logs {
  Logs() {
    log::SetOutput([this](std::string_view r) {
      std::lock_guard lock(mu);
      text += std::string(r) + "\n";
    });
  }
  ~Logs() { log::SetOutput(nullptr); }
  size_t Count(std::string_view what) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::mutex mu;
  std::string text;
};

class IslandRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(records_.c_str(), 0700), 0); }

  // A runtime over the temporary state root; child mode "exit", "wait" or "" (none).
  std::shared_ptr<DynamicIslandRuntime> Make(const std::string& child_mode, std::string build = "enabled") {
    IslandRuntimeOptions o;
    o.build_mode = build;
    o.runtime_paths = [root = root_]() -> Result<RuntimePaths> { return RuntimePaths{root, ""}; };
    o.child_command = child_mode.empty()
                          ? std::vector<std::string>{}
                          : std::vector<std::string>{KESTRUNE_ISLAND_CHILD, records_, child_mode};
    o.timers = timers_;
    o.child_started = [this](pid_t p) { children_.Started(p); };
    o.child_ended = [this](pid_t p) { children_.Ended(p); };
    return NewDynamicIslandRuntime(std::move(o));
  }
  DynamicIslandSettingsView Current(DynamicIslandRuntime& r) {
    auto s = r.Settings();
    EXPECT_TRUE(s.has_value());
    return s.has_value() ? *s : DynamicIslandSettingsView{};
  }
  Json StateFile() { return Json::parse(ReadFileOrDie(paths_.state_path)); }
  Json SettingsFile() { return Json::parse(ReadFileOrDie(paths_.settings_path)); }
  void WriteSettings(bool enabled) {
    ASSERT_FALSE(WriteDynamicIslandJSON(paths_.settings_path, Json{{"revision", 1}, {"enabled", enabled}}));
  }
  // The record the helper wrote for pid.
  Json Record(pid_t pid) {
    const std::string path = records_ + "/" + std::to_string(pid) + ".json";
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!Exists(path) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(5));
    return Json::parse(ReadFileOrDie(path));
  }
  // Moves the fake clock and lets what fell due run.
  void Advance(std::chrono::nanoseconds d) {
    clock_.Advance(d);
    timers_->Settle();
  }
  // The relaunch of a child that just ended comes exactly after delay.
  void ExpectRelaunchAfter(std::chrono::nanoseconds delay, size_t starts_before) {
    ASSERT_TRUE(timers_->WaitPending(kWatcherTimers + 1, kBound)) << "awaited the relaunch timer";
    Advance(delay - milliseconds(1));
    EXPECT_EQ(children_.Starts(), starts_before) << "relaunched before " << delay.count() << " ns";
    Advance(milliseconds(1));
    EXPECT_EQ(children_.Starts(), starts_before + 1) << "not relaunched after " << delay.count() << " ns";
  }

  TempDir dir_;
  std::string root_ = dir_.Join("state");
  std::string records_ = dir_.Join("records");
  DynamicIslandPaths paths_ = ResolveDynamicIslandPaths(root_, "");
  FakeClock clock_;
  std::shared_ptr<TimerQueue> timers_ = std::make_shared<TimerQueue>(clock_);
  ChildLog children_;
};

TEST_F(IslandRuntimeTest, SavingTakesOnlyTheCurrentRevision) {
  auto island = Make("");
  island->StartWith(Context::Background());
  DynamicIslandSettingsView v = Current(*island);
  EXPECT_EQ(v.revision, 1u);
  v.skin = "Vorl";
  v.display = "left";
  v.auto_wake = false;
  ASSERT_FALSE(island->SetSettings(v));
  EXPECT_EQ(Current(*island).revision, 2u);
  Json file = SettingsFile();
  EXPECT_EQ(file["revision"], 2);
  EXPECT_EQ(file["skin"], "icy");
  EXPECT_EQ(file["display"], "primary");
  EXPECT_EQ(file["autoWake"], false);
  const std::string before = ReadFileOrDie(paths_.settings_path);
  for (uint64_t stale : {1, 0, 3}) {
    v.revision = stale;
    EXPECT_EQ(island->SetSettings(v).Text(), "dynamic island settings changed; reload before saving")
        << stale;
  }
  EXPECT_EQ(ReadFileOrDie(paths_.settings_path), before);
  // Revision 0 reads as 1, which a fresh runtime still has.
  auto fresh = Make("");
  DynamicIslandSettingsView zero;
  zero.revision = 0;
  ASSERT_FALSE(WriteDynamicIslandJSON(paths_.settings_path, Json(DefaultDynamicIslandSettings(true))));
  fresh->StartWith(Context::Background());
  EXPECT_FALSE(fresh->SetSettings(zero));
  EXPECT_EQ(Current(*fresh).revision, 2u);
}

// A save whose snapshot cannot be written leaves everything as it was: the old
// settings on disk and in memory, and the generation counter.
TEST_F(IslandRuntimeTest, AFailedSnapshotWriteRollsTheSaveBack) {
  auto island = Make("");
  island->StartWith(Context::Background());
  const uint64_t generation = island->Snapshot().generation;
  // state.json becomes a non-empty directory, so the rename over it fails.
  ASSERT_EQ(::unlink(paths_.state_path.c_str()), 0);
  ASSERT_EQ(::mkdir(paths_.state_path.c_str(), 0700), 0);
  WriteFileOrDie(paths_.state_path + "/x", "", 0600);
  DynamicIslandSettingsView v = Current(*island);
  v.skin = "vorl";
  EXPECT_TRUE(island->SetSettings(v));
  EXPECT_EQ(ReadDynamicIslandSettings(paths_.settings_path, true).skin, "icy");
  EXPECT_EQ(ReadDynamicIslandSettings(paths_.settings_path, true).revision, 1u);
  EXPECT_EQ(Current(*island).revision, 1u);
  EXPECT_EQ(island->Snapshot().generation, generation);
  ASSERT_EQ(::unlink((paths_.state_path + "/x").c_str()), 0);
  ASSERT_EQ(::rmdir(paths_.state_path.c_str()), 0);
  ASSERT_FALSE(island->SetSettings(v));
  EXPECT_EQ(StateFile()["generation"], generation + 1);
  EXPECT_EQ(StateFile()["skin"], "vorl");
}

TEST_F(IslandRuntimeTest, WithTheBuildSwitchOffStartWritesNothingAndStartsNothing) {
  auto island = Make("exit", "  OFF  ");
  island->StartWith(Context::Background());
  EXPECT_FALSE(Exists(paths_.dir));
  EXPECT_EQ(children_.Starts(), 0u);
  EXPECT_FALSE(Current(*island).enabled);
  DynamicIslandSettingsView v = Current(*island);
  v.enabled = true;
  ASSERT_FALSE(island->SetSettings(v));
  EXPECT_FALSE(Current(*island).enabled);
  EXPECT_EQ(children_.Starts(), 0u);
}

// The window process gets the arguments that name its parent, and of this process's
// environment only what a window needs: a secret exported here does not reach it.
TEST_F(IslandRuntimeTest, TheChildGetsItsParentAndOnlyTheAllowedEnvironment) {
  ScopedEnv env(
      {{"TEST_SECRET_TOKEN", "sk-very-secret"}, {"LC_ALL", "C.UTF-8"}, {"XDG_RUNTIME_DIR", "/run/x"}});
  WriteSettings(false);
  auto island = Make("wait");
  DynamicIslandSettingsView v = Current(*island);
  v.enabled = true;
  ASSERT_FALSE(island->SetSettings(v));
  EXPECT_EQ(children_.Starts(), 0u) << "a child before Start";
  island->StartWith(Context::Background());
  EXPECT_EQ(children_.Starts(), 1u) << "enabled settings start the child with the runtime";
  pid_t pid = children_.AwaitStart(1);
  Json rec = Record(pid);
  std::vector<std::string> argv = rec["argv"];
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
            (std::vector<std::string>{"--kestrune-dynamic-island", "--kestrune-parent-pid",
                                      std::to_string(::getpid())}));
  std::vector<std::string> child_env = rec["env"];
  ASSERT_FALSE(child_env.empty());
  EXPECT_EQ(child_env.back(), "KESTRUNE_DYNAMIC_ISLAND_CHILD=1");
  std::set<std::string> names;
  for (const std::string& kv : child_env) names.insert(kv.substr(0, kv.find('=')));
  const std::set<std::string> allowed = {"DISPLAY",
                                         "WAYLAND_DISPLAY",
                                         "XAUTHORITY",
                                         "DBUS_SESSION_BUS_ADDRESS",
                                         "HOME",
                                         "USER",
                                         "LOGNAME",
                                         "PATH",
                                         "LANG",
                                         "KESTRUNE_HOME",
                                         "KESTRUNE_STATE_HOME",
                                         "KESTRUNE_CACHE_HOME",
                                         "GDK_BACKEND",
                                         "KESTRUNE_DYNAMIC_ISLAND_CHILD"};
  for (const std::string& n : names)
    EXPECT_TRUE(n.starts_with("XDG_") || n.starts_with("LC_") || allowed.contains(n)) << n;
  EXPECT_FALSE(names.contains("TEST_SECRET_TOKEN"));
  EXPECT_TRUE(names.contains("LC_ALL"));
  EXPECT_TRUE(names.contains("XDG_RUNTIME_DIR"));
  EXPECT_TRUE(rec["stdinEmpty"].get<bool>());
  island->Stop();
  EXPECT_FALSE(DynamicIslandProcessAlive(pid));
}

TEST(IslandChildEnv, WaylandGetsTheX11BackendAndTheMarkComesLast) {
  struct Case {
    std::vector<std::string> in, out;
  };
  const Case cases[] = {
      {{"WAYLAND_DISPLAY=wayland-0", "GDK_BACKEND=wayland", "OPENAI_API_KEY=sk", "HOME=/h"},
       {"WAYLAND_DISPLAY=wayland-0", "HOME=/h", "GDK_BACKEND=x11", "KESTRUNE_DYNAMIC_ISLAND_CHILD=1"}},
      {{"WAYLAND_DISPLAY=", "DISPLAY=:0", "KESTRUNE_DYNAMIC_ISLAND_CHILD=0", "XDG_X=1", "LD_PRELOAD=/x.so"},
       {"WAYLAND_DISPLAY=", "DISPLAY=:0", "XDG_X=1", "KESTRUNE_DYNAMIC_ISLAND_CHILD=1"}},
      {{"KESTRUNE_HOME=/k", "KESTRUNE_TOKEN=t", "LANGUAGE=x", "LANG=C", "PATHX=1", "noequals"},
       {"KESTRUNE_HOME=/k", "LANG=C", "KESTRUNE_DYNAMIC_ISLAND_CHILD=1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(DynamicIslandChildEnv(c.in), c.out);
}

// A child that ends while the island is enabled comes back after 900 ms; quick ends
// double the wait, and after five in a row the island gives up with one warning until
// the settings are saved again.
TEST_F(IslandRuntimeTest, QuickExitsBackOffAndStopAfterFive) {
  Logs logs;
  auto island = Make("exit");
  island->StartWith(Context::Background());
  children_.AwaitStart(1);
  const std::chrono::nanoseconds delays[] = {milliseconds(900), milliseconds(1800), milliseconds(3600),
                                             milliseconds(7200)};
  for (size_t i = 0; i < std::size(delays); ++i) {
    SCOPED_TRACE(i);
    children_.AwaitEnd(i + 1);
    ExpectRelaunchAfter(delays[i], i + 1);
  }
  children_.AwaitEnd(5);
  EXPECT_EQ(timers_->Pending(), kWatcherTimers) << "a relaunch after the fifth quick exit";
  Advance(std::chrono::minutes(5));
  EXPECT_EQ(children_.Starts(), 5u);
  EXPECT_EQ(logs.Count(kWarning), 1u);
  // The page learns when it gave up.
  const Time gave_up = clock_.Now();
  Advance(std::chrono::minutes(1));
  ASSERT_TRUE(island->WindowGaveUpAt().has_value());
  EXPECT_LE(*island->WindowGaveUpAt(), gave_up.UnixMilli());
  // Saving the settings tries again.
  ASSERT_FALSE(island->SetSettings(Current(*island)));
  EXPECT_FALSE(island->WindowGaveUpAt().has_value());
  EXPECT_EQ(children_.Starts(), 6u);
  children_.AwaitEnd(6);
  ExpectRelaunchAfter(milliseconds(900), 6);
  island->Stop();
  EXPECT_EQ(logs.Count(kWarning), 1u);
}

// Before the runtime starts (and between runs) the settings come from the file, so a
// revision another process saved is the one a save must quote: a save against the
// defaults' revision never overwrites it.
TEST_F(IslandRuntimeTest, SettingsBeforeAStartAreTheFilesOwn) {
  auto island = Make("exit");
  ASSERT_FALSE(EnsurePrivateIslandDirs(paths_));
  ASSERT_FALSE(WriteDynamicIslandJSON(paths_.settings_path,
                                      Json{{"revision", 7}, {"enabled", false}, {"skin", "icy"}}));
  DynamicIslandSettingsView read = Current(*island);
  EXPECT_EQ(read.revision, 7);
  EXPECT_EQ(read.skin, "icy");
  DynamicIslandSettingsView stale = read;
  stale.revision = 1;
  stale.skin = "vorl";
  EXPECT_NE(island->SetSettings(stale).Text().find("dynamic island settings changed"), std::string::npos);
  EXPECT_EQ(SettingsFile()["revision"], 7);
  EXPECT_EQ(SettingsFile()["skin"], "icy");
  // Another process moves it on meanwhile: the page's read follows.
  ASSERT_FALSE(WriteDynamicIslandJSON(paths_.settings_path,
                                      Json{{"revision", 8}, {"enabled", false}, {"skin", "vorl"}}));
  read = Current(*island);
  EXPECT_EQ(read.revision, 8);
  read.skin = "icy";
  ASSERT_FALSE(island->SetSettings(read));
  EXPECT_EQ(SettingsFile()["revision"], 9);
  EXPECT_EQ(SettingsFile()["skin"], "icy");
}

// A child of the test below, started afresh (a fork of a test process whose threads
// may hold the sanitizer's allocator would hang): a started runtime over the state
// root it is given, saving the settings against the revision it just read until
// kIslandChildSaves saves were taken; a refusal of a revision another process moved
// on is an answer, and it reads again.
constexpr int kIslandChildSaves = 30;

TEST(IslandRuntimeChild, SavesAgainstTheRevisionItRead) {
  const std::optional<std::string> root = Getenv("KESTRUNE_ISLAND_SAVER_ROOT");
  if (!root) GTEST_SKIP() << "a child of IslandRuntimeTest.TwoProcessesSavingAtOnceLoseNoSave";
  FakeClock clock;
  IslandRuntimeOptions o;
  o.build_mode = "enabled";
  o.runtime_paths = [r = *root]() -> Result<RuntimePaths> { return RuntimePaths{r, ""}; };
  o.child_command = std::vector<std::string>{};
  o.timers = std::make_shared<TimerQueue>(clock);
  auto island = NewDynamicIslandRuntime(std::move(o));
  island->StartWith(Context::Background());
  for (int i = 0, saved = 0; saved < kIslandChildSaves; ++i) {
    auto read = island->Settings();
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    DynamicIslandSettingsView v = *read;
    v.auto_snap = i % 2 == 0;
    v.auto_wake = i % 3 != 0;
    Error err = island->SetSettings(v);
    if (!err) {
      ++saved;
      continue;
    }
    ASSERT_EQ(err.Text(), "dynamic island settings changed; reload before saving");
  }
  island->Stop();
}

// Two processes on one state folder, each with its own started runtime, saving the
// settings against the revision each just read: every save is of the revision on
// disk, so the revisions count every save of both, and a stale one is refused.
TEST_F(IslandRuntimeTest, TwoProcessesSavingAtOnceLoseNoSave) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::unique_ptr<proc::Command>> children;
  for (int k = 0; k < 2; ++k) {
    auto& c = children.emplace_back(std::make_unique<proc::Command>(
        Context::Background(), self, std::vector<std::string>{"--gtest_filter=IslandRuntimeChild.*"}));
    c->env = EnvBuilder::FromCurrent().Set("KESTRUNE_ISLAND_SAVER_ROOT", root_).Entries();
  }
  for (auto& c : children) ASSERT_FALSE(c->Start());
  for (auto& c : children) EXPECT_FALSE(c->Wait()) << "a child's save failed";
  EXPECT_EQ(SettingsFile()["revision"], 1 + 2 * kIslandChildSaves) << "a save of one process was lost under the other's";
  EXPECT_EQ(ReadDynamicIslandSettings(paths_.settings_path, true).revision, uint64_t(1 + 2 * kIslandChildSaves));
}

// A start removes what killed writers left in the island's folders (an earlier
// build's temporaries too), but never the temporary a live writer holds.
TEST_F(IslandRuntimeTest, AStartSweepsWhatKilledWritersLeft) {
  ASSERT_FALSE(EnsurePrivateIslandDirs(paths_));
  const std::string live = fileutil::detail::StrictTempNames("state.json").Slot(4);
  const std::vector<std::string> dead = {
      paths_.dir + "/.dynamic-island-a1B2c3.tmp", paths_.actions_dir + "/.dynamic-island-Zz9yX8.tmp",
      paths_.dir + "/" + fileutil::detail::StrictTempNames("settings.json").Slot(2),
      paths_.actions_dir + "/" + fileutil::detail::StrictTempNames("4f2a.json").Slot(0)};
  for (const std::string& path : dead) WriteFileOrDie(path, "{\"torn\":", 0600);
  WriteFileOrDie(paths_.dir + "/" + live, "being written", 0600);
  const int held = ::open((paths_.dir + "/" + live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto island = Make("");
  island->StartWith(Context::Background());
  for (const std::string& path : dead) EXPECT_FALSE(Exists(path)) << path;
  EXPECT_TRUE(Exists(paths_.dir + "/" + live));
  island->Stop();
  ::close(held);
}

// After it gave up, the page's "Start it again" tries the window once more with a
// fresh back-off; a stopped island has nothing to start.
TEST_F(IslandRuntimeTest, AGivenUpWindowStartsAgainWhenAsked) {
  Logs logs;
  auto island = Make("exit");
  EXPECT_EQ(island->RestartWindow().Text(), kErrIslandRuntimeUnavailable.Text());
  island->StartWith(Context::Background());
  for (size_t i = 1; i <= 4; ++i) {
    children_.AwaitEnd(i);
    ASSERT_TRUE(timers_->WaitPending(kWatcherTimers + 1, kBound)) << "awaited relaunch " << i;
    Advance(std::chrono::minutes(1));
    children_.AwaitStart(i + 1);
  }
  children_.AwaitEnd(5);
  Advance(std::chrono::minutes(5));
  ASSERT_EQ(children_.Starts(), 5u);
  ASSERT_TRUE(island->WindowGaveUpAt().has_value());
  ASSERT_FALSE(island->RestartWindow());
  EXPECT_FALSE(island->WindowGaveUpAt().has_value());
  EXPECT_EQ(children_.Starts(), 6u);
  children_.AwaitEnd(6);
  ExpectRelaunchAfter(milliseconds(900), 6);
  island->Stop();
  EXPECT_EQ(logs.Count(kWarning), 1u);
}

// A child that ran ten seconds was no failure to start: the next wait is 900 ms again.
TEST_F(IslandRuntimeTest, AChildThatRanTenSecondsResetsTheBackOff) {
  auto island = Make("exit");
  island->StartWith(Context::Background());
  children_.AwaitEnd(1);
  ExpectRelaunchAfter(milliseconds(900), 1);
  children_.AwaitEnd(2);
  WriteFileOrDie(records_ + "/mode", "wait", 0600);
  ExpectRelaunchAfter(milliseconds(1800), 2);
  pid_t pid = children_.AwaitStart(3);
  (void)Record(pid);
  clock_.Advance(kIslandQuickExit);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  children_.AwaitEnd(3);
  ExpectRelaunchAfter(milliseconds(900), 3);
  island->Stop();
}

TEST_F(IslandRuntimeTest, DisablingKillsTheChildAndStopLeavesNone) {
  auto island = Make("wait");
  island->StartWith(Context::Background());
  pid_t first = children_.AwaitStart(1);
  island->Update([](DynamicIslandSnapshotView& s) { s.expanded = true; }, true);
  EXPECT_TRUE(StateFile()["awake"].get<bool>());
  DynamicIslandSettingsView v = Current(*island);
  v.enabled = false;
  ASSERT_FALSE(island->SetSettings(v));
  children_.AwaitEnd(1);
  EXPECT_EQ(timers_->Pending(), kWatcherTimers) << "a relaunch of a disabled island";
  Json state = StateFile();
  EXPECT_FALSE(state["enabled"].get<bool>());
  EXPECT_FALSE(state["awake"].get<bool>());
  EXPECT_FALSE(state["expanded"].get<bool>());
  // The waiter reaped it: no process, no zombie.
  EXPECT_FALSE(DynamicIslandProcessAlive(first));
  v.revision = Current(*island).revision;
  v.enabled = true;
  ASSERT_FALSE(island->SetSettings(v));
  EXPECT_EQ(children_.Starts(), 2u) << "enabling a started island starts its child at once";
  pid_t second = children_.AwaitStart(2);
  EXPECT_TRUE(DynamicIslandProcessAlive(second));
  island->Stop();
  EXPECT_FALSE(DynamicIslandProcessAlive(second));
  EXPECT_FALSE(Exists("/proc/" + std::to_string(second)));
  Advance(std::chrono::minutes(1));
  EXPECT_EQ(children_.Starts(), 2u);
}

TEST(IslandProcessAlive, ExistingProcessesOfAnyUserOnly) {
  EXPECT_FALSE(DynamicIslandProcessAlive(0));
  EXPECT_FALSE(DynamicIslandProcessAlive(-1));
  EXPECT_FALSE(DynamicIslandProcessAlive(-1 * ::getpid()));
  EXPECT_TRUE(DynamicIslandProcessAlive(::getpid()));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(DynamicIslandProcessAlive(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(DynamicIslandProcessAlive(child));
}

// An awake, task-less, collapsed island sleeps 8 seconds after the last commit.
TEST_F(IslandRuntimeTest, AnIdleIslandFallsAsleepEightSecondsAfterTheLastCommit) {
  auto island = Make("");
  island->StartWith(Context::Background());
  island->Update([](DynamicIslandSnapshotView&) {}, true);
  ASSERT_TRUE(island->Snapshot().awake);
  Advance(seconds(5));
  island->Update([](DynamicIslandSnapshotView&) {}, false);  // restarts the 8 seconds
  Advance(seconds(7));
  EXPECT_TRUE(island->Snapshot().awake);
  Advance(seconds(1));
  EXPECT_FALSE(island->Snapshot().awake);
  EXPECT_FALSE(StateFile()["awake"].get<bool>());

  island->Update([](DynamicIslandSnapshotView& s) { s.expanded = true; }, true);
  Advance(std::chrono::minutes(1));
  EXPECT_TRUE(island->Snapshot().awake) << "an expanded island stays awake";

  // A timer of the earlier start does nothing after a restart.
  island->Update([](DynamicIslandSnapshotView& s) { s.expanded = false; }, true);
  Advance(seconds(4));
  island->Stop();
  island->StartWith(Context::Background());
  island->Update([](DynamicIslandSnapshotView&) {}, true);
  Advance(seconds(4));
  EXPECT_TRUE(island->Snapshot().awake);
  Advance(seconds(4));
  EXPECT_FALSE(island->Snapshot().awake);
}

}  // namespace
}  // namespace kestrune::desktop
