// Runs by hand racing the loop's ticks and the page's saves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "base/env.h"
#include "base/format.h"
#include "desktop/heartbeat_engine.h"
#include "desktop/heartbeat_test_util.h"
#include "fileutil/test_util.h"
#include "proc/command.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

HeartbeatEngineOptions RaceOptions(const std::string& path, testing::LogLines& log,
                                   std::unique_ptr<HeartbeatTicker> ticker) {
  return {.path = path,
          .ticker = std::move(ticker),
          .controller_attempts = 3,
          .controller_wait = 1ms,
          .log = log.Sink()};
}

// Several runs by hand and a tick on one task at once: one of them runs it, once,
// in one topic; the others say it is still running.
TEST(HeartbeatRace, OneTaskRunsOnceWhateverStartsItAtOnce) {
  fileutil::testing::TempDir dir;
  testing::FakeHeartbeatHost host;
  testing::LogLines log;
  auto owned = std::make_unique<testing::ManualTicker>();
  testing::ManualTicker* ticker = owned.get();
  HeartbeatEngine engine(host, RaceOptions(dir.Join("heartbeat-tasks.json"), log, std::move(owned)));
  ASSERT_FALSE(engine.ReplaceTasks({HeartbeatTask{
      .id = "a", .title = "A", .prompt = "go", .interval = "30m", .enabled = true, .approval_mode = "ask"}}));
  engine.Start();
  // The first run to open the tab holds there until every other start has given up.
  constexpr int kCallers = 8;
  std::atomic<int> returned{0};
  std::latch release(1);
  host.on_open = [&] { release.wait(); };
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&] {
      engine.TriggerNow("a");
      ++returned;
    });
  ticker->Fire();
  const std::string skipped = "[heartbeat] run of \"Heartbeat: A\" still in progress, skipping";
  for (auto until = std::chrono::steady_clock::now() + testing::kHeartbeatBound;
       log.Count(skipped) < kCallers && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(log.Count(skipped), size_t(kCallers)) << "awaited every other start to give up";
  release.count_down();
  ASSERT_TRUE(host.WaitSubmissions(1));
  for (auto& t : callers) t.join();
  engine.Stop();
  EXPECT_EQ(returned.load(), kCallers);
  EXPECT_EQ(host.Locked([&] { return host.submissions.size(); }), 1u);
  EXPECT_EQ(host.Locked([&] { return host.topics_made; }), 1);
  // Afterwards the task runs again by hand in the same conversation.
  host.on_open = nullptr;
  engine.TriggerNow("a");
  EXPECT_EQ(host.Locked([&] { return host.submissions.size(); }), 2u);
  EXPECT_EQ(host.Locked([&] { return host.topics_made; }), 1);
}

// The page saves while runs merge their records: every save's list is what the
// engine holds right after it, and the file always matches the engine.
TEST(HeartbeatRace, PageSavesAndRunRecordsInterleave) {
  fileutil::testing::TempDir dir;
  testing::FakeHeartbeatHost host;
  testing::LogLines log;
  const std::string path = dir.Join("heartbeat-tasks.json");
  HeartbeatEngine engine(host, RaceOptions(path, log, std::make_unique<testing::ManualTicker>()));
  auto list = [](int edit) {
    return std::vector<HeartbeatTask>{
        {.id = "a",
         .title = "edit " + std::to_string(edit),
         .prompt = "go",
         .interval = "30m",
         .enabled = true},
        {.id = "b", .title = "b", .prompt = "other", .interval = "0", .enabled = false}};
  };
  ASSERT_FALSE(engine.ReplaceTasks(list(0)));
  engine.Start();
  constexpr int kRounds = 200;
  std::thread runs([&] {
    for (int i = 0; i < kRounds; ++i) engine.TriggerNow(i % 2 ? "a" : "b");
  });
  std::thread ticks([&] {
    for (int i = 0; i < kRounds; ++i) engine.Tick();
  });
  for (int edit = 1; edit <= kRounds; ++edit) {
    ASSERT_FALSE(engine.ReplaceTasks(list(edit)));
    std::vector<HeartbeatTask> now = engine.ListTasks();
    ASSERT_EQ(now.size(), 2u);
    // A run may have merged its record in the meantime, nothing else.
    EXPECT_EQ(now[0].title, "edit " + std::to_string(edit));
    EXPECT_EQ(now[1].title, "b");
  }
  runs.join();
  ticks.join();
  engine.Stop();
  std::ifstream in(path);
  auto on_disk = DecodeHeartbeatTasks(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(*on_disk, engine.ListTasks());
  EXPECT_EQ(engine.ListTasks()[0].title, "edit " + std::to_string(kRounds));
  EXPECT_GT(host.Locked([&] { return host.submissions.size(); }), 0u);
}

// A child of the test below, started afresh (a fork of a test process whose threads
// may hold the sanitizer's allocator would hang): "page" edits task a through the
// page's list-and-save, "runs" runs task b by hand again and again, each on its own
// engine over the task file it is given. Each sees the other's changes as they come:
// the run times only grow and the edits only advance.
constexpr int kHeartbeatChildRounds = 60;
constexpr int64_t kHeartbeatChildStart = 1767225600;

HeartbeatTask FindHeartbeatTask(const std::vector<HeartbeatTask>& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const HeartbeatTask& t) { return t.id == id; });
  return it == list.end() ? HeartbeatTask{} : *it;
}

TEST(HeartbeatProcessesChild, APageOrRuns) {
  const std::optional<std::string> role = Getenv("KESTRUNE_HEARTBEAT_CHILD_ROLE");
  if (!role) GTEST_SKIP() << "a child of HeartbeatProcesses.APageInOneAndRunsInTheOtherKeepBoth";
  const std::string path = Getenv("KESTRUNE_HEARTBEAT_CHILD_FILE").value_or("");
  const bool page = *role == "page";
  const Time start = Time::Unix(kHeartbeatChildStart);
  testing::FakeHeartbeatHost host;
  testing::LogLines log;
  FakeClock clock(start);
  HeartbeatEngineOptions options = RaceOptions(path, log, std::make_unique<testing::ManualTicker>());
  options.clock = &clock;
  HeartbeatEngine engine(host, std::move(options));
  engine.Start();
  int64_t last_run = 0, last_edit = 0;
  for (int i = 1; i <= kHeartbeatChildRounds; ++i) {
    if (page) {
      std::vector<HeartbeatTask> list = engine.ListTasks();
      for (HeartbeatTask& t : list)
        if (t.id == "a") t.title = "edit " + std::to_string(i);
      ASSERT_FALSE(engine.ReplaceTasks(std::move(list)));
    } else {
      clock.Advance(std::chrono::minutes(1));
      engine.TriggerNow("b");
    }
    const std::vector<HeartbeatTask> now = engine.ListTasks();
    const HeartbeatTask a = FindHeartbeatTask(now, "a"), b = FindHeartbeatTask(now, "b");
    const int64_t edit = a.title.starts_with("edit ") ? std::stoll(a.title.substr(5)) : -1;
    SCOPED_TRACE(Sprintf("round %d of the %s", i, *role));
    ASSERT_EQ(now.size(), 2u);
    ASSERT_GE(edit, last_edit) << "an edit went back";
    ASSERT_GE(b.last_run_at, last_run) << "a run's record went back";
    if (page) {
      ASSERT_EQ(edit, i) << "the page's own edit is not what it lists";
    } else {
      ASSERT_EQ(b.last_run_at, start.Add(std::chrono::minutes(i)).UnixMilli()) << "the run's own record";
    }
    last_edit = edit;
    last_run = b.last_run_at;
  }
  engine.Stop();
}

// Two processes on one task file, as a second App beside a first: a page's edits in
// one and runs in the other. At the end the file holds the page's last edit and the
// last run's record.
TEST(HeartbeatProcesses, APageInOneAndRunsInTheOtherKeepBoth) {
  fileutil::testing::TempDir dir;
  const std::string path = dir.Join("heartbeat-tasks.json");
  {
    auto text = EncodeHeartbeatTasks(
        {{.id = "a", .title = "edit 0", .prompt = "go", .interval = "30m", .enabled = false},
         {.id = "b", .title = "b", .prompt = "run", .interval = "30m", .enabled = false}});
    ASSERT_TRUE(text.has_value());
    std::ofstream(path) << *text;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::unique_ptr<proc::Command>> children;
  for (const char* role : {"page", "runs"}) {
    auto& c = children.emplace_back(std::make_unique<proc::Command>(
        Context::Background(), self, std::vector<std::string>{"--gtest_filter=HeartbeatProcessesChild.*"}));
    c->env = EnvBuilder::FromCurrent()
                 .Set("KESTRUNE_HEARTBEAT_CHILD_ROLE", role)
                 .Set("KESTRUNE_HEARTBEAT_CHILD_FILE", path)
                 .Entries();
  }
  for (auto& c : children) ASSERT_FALSE(c->Start());
  for (auto& c : children) EXPECT_FALSE(c->Wait()) << "a child saw the other's change lost";
  std::ifstream in(path);
  auto on_disk = DecodeHeartbeatTasks(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(on_disk.has_value());
  ASSERT_EQ(on_disk->size(), 2u);
  EXPECT_EQ(FindHeartbeatTask(*on_disk, "a").title, "edit " + std::to_string(kHeartbeatChildRounds))
      << "the page's last edit was lost";
  EXPECT_EQ(FindHeartbeatTask(*on_disk, "b").last_run_at,
            Time::Unix(kHeartbeatChildStart).Add(std::chrono::minutes(kHeartbeatChildRounds)).UnixMilli())
      << "the last run's record was lost";
  EXPECT_EQ(FindHeartbeatTask(*on_disk, "b").topic_id, "topic_1");
}

}  // namespace
}  // namespace kestrune::desktop
