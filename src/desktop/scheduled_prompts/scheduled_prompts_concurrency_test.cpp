// Runs by hand racing the loop's ticks and the page's saves.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <thread>

#include "base/env.h"
#include "base/format.h"
#include "desktop/scheduled_prompts/scheduled_prompt_engine.h"
#include "desktop/scheduled_prompts/scheduled_prompts_test_util.h"
#include "fileutil/test_util.h"
#include "proc/command.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

ScheduledPromptEngineOptions RaceOptions(const std::string& path, testing::LogLines& log,
                                   std::unique_ptr<ScheduledPromptTicker> ticker) {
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
  testing::FakeScheduledPromptHost host;
  testing::LogLines log;
  auto owned = std::make_unique<testing::ManualTicker>();
  testing::ManualTicker* ticker = owned.get();
  ScheduledPromptEngine engine(host, RaceOptions(dir.Join("heartbeat-tasks.json"), log, std::move(owned)));
  ASSERT_FALSE(engine.ReplaceTasks({ScheduledPromptTask{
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
  testing::FakeScheduledPromptHost host;
  testing::LogLines log;
  const std::string path = dir.Join("heartbeat-tasks.json");
  ScheduledPromptEngine engine(host, RaceOptions(path, log, std::make_unique<testing::ManualTicker>()));
  auto list = [](int edit) {
    return std::vector<ScheduledPromptTask>{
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
    std::vector<ScheduledPromptTask> now = engine.ListTasks();
    ASSERT_EQ(now.size(), 2u);
    // A run may have merged its record in the meantime, nothing else.
    EXPECT_EQ(now[0].title, "edit " + std::to_string(edit));
    EXPECT_EQ(now[1].title, "b");
  }
  runs.join();
  ticks.join();
  engine.Stop();
  std::ifstream in(path);
  auto on_disk = DecodeScheduledPrompts(std::string(std::istreambuf_iterator<char>(in), {}));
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
constexpr int kSchedulerChildRounds = 60;
constexpr int64_t kSchedulerChildStart = 1767225600;

ScheduledPromptTask FindScheduledPromptTask(const std::vector<ScheduledPromptTask>& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const ScheduledPromptTask& t) { return t.id == id; });
  return it == list.end() ? ScheduledPromptTask{} : *it;
}

TEST(HeartbeatProcessesChild, APageOrRuns) {
  const std::optional<std::string> role = Getenv("KESTRUNE_HEARTBEAT_CHILD_ROLE");
  if (!role) GTEST_SKIP() << "a child of HeartbeatProcesses.APageInOneAndRunsInTheOtherKeepBoth";
  const std::string path = Getenv("KESTRUNE_HEARTBEAT_CHILD_FILE").value_or("");
  const bool page = *role == "page";
  const Time start = Time::Unix(kSchedulerChildStart);
  testing::FakeScheduledPromptHost host;
  testing::LogLines log;
  FakeClock clock(start);
  ScheduledPromptEngineOptions options = RaceOptions(path, log, std::make_unique<testing::ManualTicker>());
  options.clock = &clock;
  ScheduledPromptEngine engine(host, std::move(options));
  engine.Start();
  int64_t last_run = 0, last_edit = 0;
  for (int i = 1; i <= kSchedulerChildRounds; ++i) {
    if (page) {
      std::vector<ScheduledPromptTask> list = engine.ListTasks();
      for (ScheduledPromptTask& t : list)
        if (t.id == "a") t.title = "edit " + std::to_string(i);
      ASSERT_FALSE(engine.ReplaceTasks(std::move(list)));
    } else {
      clock.Advance(std::chrono::minutes(1));
      engine.TriggerNow("b");
    }
    const std::vector<ScheduledPromptTask> now = engine.ListTasks();
    const ScheduledPromptTask a = FindScheduledPromptTask(now, "a"), b = FindScheduledPromptTask(now, "b");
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
    auto text = EncodeScheduledPrompts(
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
  auto on_disk = DecodeScheduledPrompts(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(on_disk.has_value());
  ASSERT_EQ(on_disk->size(), 2u);
  EXPECT_EQ(FindScheduledPromptTask(*on_disk, "a").title, "edit " + std::to_string(kSchedulerChildRounds))
      << "the page's last edit was lost";
  EXPECT_EQ(FindScheduledPromptTask(*on_disk, "b").last_run_at,
            Time::Unix(kSchedulerChildStart).Add(std::chrono::minutes(kSchedulerChildRounds)).UnixMilli())
      << "the last run's record was lost";
  EXPECT_EQ(FindScheduledPromptTask(*on_disk, "b").topic_id, "topic_1");
}

// Children of the tests below, started afresh as the one above. "ticks" moves its
// clock past the task's interval each round and ticks; it writes the rounds it ran
// the task in to its out file. "title" and "prompt" each edit one field of task a
// through the list with its revision and a save that quotes it, listing again and
// making the edit again when another's save came between.
constexpr int kSchedulerTickRounds = 150;
constexpr int kSchedulerEditRounds = 60;

TEST(HeartbeatSchedulersChild, TicksOrEdits) {
  const std::optional<std::string> role = Getenv("KESTRUNE_HEARTBEAT_TWIN_ROLE");
  if (!role) GTEST_SKIP() << "a child of HeartbeatSchedulers.*";
  const std::string path = Getenv("KESTRUNE_HEARTBEAT_CHILD_FILE").value_or("");
  testing::FakeScheduledPromptHost host;
  testing::LogLines log;
  FakeClock clock(Time::Unix(kSchedulerChildStart));
  ScheduledPromptEngineOptions options = RaceOptions(path, log, std::make_unique<testing::ManualTicker>());
  options.clock = &clock;
  ScheduledPromptEngine engine(host, std::move(options));
  engine.Start();
  if (*role == "ticks") {
    // Rounds in step with the other child: the test sends a byte on descriptor 3
    // for each, and hears one back when this child's tick is done.
    std::string ran;
    char go = 0;
    for (int round = 1; round <= kSchedulerTickRounds; ++round) {
      ASSERT_EQ(::read(3, &go, 1), 1) << "the test went away";
      clock.Advance(std::chrono::minutes(31));
      const size_t before = host.Locked([&] { return host.submissions.size(); });
      engine.Tick();
      if (host.Locked([&] { return host.submissions.size(); }) > before) ran += std::to_string(round) + "\n";
      ASSERT_EQ(::send(3, &go, 1, MSG_NOSIGNAL), 1);
    }
    engine.Stop();
    std::ofstream(Getenv("KESTRUNE_HEARTBEAT_CHILD_OUT").value_or("")) << ran;
    return;
  }
  const bool title = *role == "title";
  int64_t others = 0;
  for (int i = 1; i <= kSchedulerEditRounds; ++i) {
    SCOPED_TRACE(Sprintf("round %d of the %s", i, *role));
    int conflicts = 0;
    for (;;) {
      ScheduledPromptTaskList list = engine.ListTasksWithRevision();
      for (ScheduledPromptTask& t : list.tasks)
        if (t.id == "a") (title ? t.title : t.prompt) = Sprintf("%s %d", *role, i);
      Error err = engine.ReplaceTasks(std::move(list.tasks), list.revision);
      if (!err) break;
      ASSERT_EQ(err.Text(), kErrScheduledPromptsChanged.Text());
      ASSERT_LT(++conflicts, 1000) << "a save was never let through";
    }
    const ScheduledPromptTask a = FindScheduledPromptTask(engine.ListTasks(), "a");
    const std::string& mine = title ? a.title : a.prompt;
    const std::string& theirs = title ? a.prompt : a.title;
    ASSERT_EQ(mine, Sprintf("%s %d", *role, i)) << "the save's own edit is not what it lists";
    const size_t blank = theirs.rfind(' ');
    const int64_t other = blank == std::string::npos ? -1 : std::stoll(theirs.substr(blank + 1));
    ASSERT_GE(other, others) << "the other process's edit went back: " << theirs;
    others = other;
  }
  engine.Stop();
}

std::vector<std::unique_ptr<proc::Command>> StartSchedulerTwins(const std::string& path,
                                                                  const std::vector<std::string>& roles,
                                                                  const std::string& out_prefix) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::unique_ptr<proc::Command>> children;
  for (size_t i = 0; i < roles.size(); ++i) {
    auto& c = children.emplace_back(std::make_unique<proc::Command>(
        Context::Background(), self, std::vector<std::string>{"--gtest_filter=HeartbeatSchedulersChild.*"}));
    c->env = EnvBuilder::FromCurrent()
                 .Set("KESTRUNE_HEARTBEAT_TWIN_ROLE", roles[i])
                 .Set("KESTRUNE_HEARTBEAT_CHILD_FILE", path)
                 .Set("KESTRUNE_HEARTBEAT_CHILD_OUT", out_prefix + std::to_string(i))
                 .Entries();
  }
  return children;
}

void WriteScheduledPromptsFile(const std::string& path, const std::vector<ScheduledPromptTask>& tasks) {
  auto text = EncodeScheduledPrompts(tasks);
  ASSERT_TRUE(text.has_value());
  std::ofstream(path) << *text;
}

// Two schedulers on one state folder (a second App beside a first) ticking through
// the same slots: each slot's run happens once, in one of them, and none is lost.
TEST(HeartbeatSchedulers, TwoTickingAtOnceRunEachDueSlotOnce) {
  fileutil::testing::TempDir dir;
  const std::string path = dir.Join("heartbeat-tasks.json");
  WriteScheduledPromptsFile(path, {{.id = "b",
                             .title = "b",
                             .prompt = "run",
                             .interval = "30m",
                             .enabled = true,
                             .topic_id = "shared",
                             .last_run_at = Time::Unix(kSchedulerChildStart).UnixMilli()}});
  auto children = StartSchedulerTwins(path, {"ticks", "ticks"}, dir.Join("ran-"));
  // One socket pair a child: its end is the child's descriptor 3.
  std::vector<fileutil::File> ours, theirs;
  for (auto& c : children) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ours.emplace_back(pair[0], "test end");
    theirs.emplace_back(pair[1], "child end");
    c->extra_files = {pair[1]};
  }
  for (auto& c : children) ASSERT_FALSE(c->Start());
  theirs.clear();
  // Both tick each slot at once, as two Apps on one clock would.
  bool going = true;
  for (int round = 1; going && round <= kSchedulerTickRounds; ++round) {
    char byte = 'g';
    for (auto& end : ours) going = going && ::send(end.fd(), &byte, 1, MSG_NOSIGNAL) == 1;
    for (auto& end : ours) going = going && ::read(end.fd(), &byte, 1) == 1;
  }
  ours.clear();
  for (auto& c : children) EXPECT_FALSE(c->Wait()) << "a child failed";
  ASSERT_TRUE(going) << "a child ended before its rounds did";
  std::map<int, int> runs;
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(dir.Join("ran-" + std::to_string(i)));
    for (int round; in >> round;) ++runs[round];
  }
  std::vector<int> twice, never;
  for (int round = 1; round <= kSchedulerTickRounds; ++round) {
    if (runs[round] > 1) twice.push_back(round);
    if (runs[round] == 0) never.push_back(round);
  }
  EXPECT_TRUE(twice.empty()) << "rounds run by both: " << ::testing::PrintToString(twice);
  EXPECT_TRUE(never.empty()) << "rounds nobody ran: " << ::testing::PrintToString(never);
  std::ifstream in(path);
  auto on_disk = DecodeScheduledPrompts(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(FindScheduledPromptTask(*on_disk, "b").last_run_at,
            Time::Unix(kSchedulerChildStart).Add(std::chrono::minutes(31 * kSchedulerTickRounds)).UnixMilli());
}

// Two pages in two processes editing one task's fields through list and save: each
// save that came after the other's list is refused, listed again and made again,
// so neither process's edit is ever put back by the other.
TEST(HeartbeatSchedulers, TwoPagesEditingOneTaskLoseNoEdit) {
  fileutil::testing::TempDir dir;
  const std::string path = dir.Join("heartbeat-tasks.json");
  WriteScheduledPromptsFile(path, {{.id = "a", .title = "title 0", .prompt = "prompt 0", .interval = "30m"}});
  auto children = StartSchedulerTwins(path, {"title", "prompt"}, dir.Join("out-"));
  for (auto& c : children) ASSERT_FALSE(c->Start());
  for (auto& c : children) EXPECT_FALSE(c->Wait()) << "a child saw an edit lost";
  std::ifstream in(path);
  auto on_disk = DecodeScheduledPrompts(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(on_disk.has_value());
  const ScheduledPromptTask a = FindScheduledPromptTask(*on_disk, "a");
  EXPECT_EQ(a.title, "title " + std::to_string(kSchedulerEditRounds));
  EXPECT_EQ(a.prompt, "prompt " + std::to_string(kSchedulerEditRounds));
}

// A save against a revision: the list's own goes through; one taken before another
// change of a definition is refused and changes nothing; a run's record (topic,
// last run) is no change of a definition.
TEST(HeartbeatRevision, ASaveQuotingAnOlderListIsRefused) {
  fileutil::testing::TempDir dir;
  testing::FakeScheduledPromptHost host;
  testing::LogLines log;
  ScheduledPromptEngine engine(host, RaceOptions(dir.Join("heartbeat-tasks.json"), log,
                                           std::make_unique<testing::ManualTicker>()));
  ASSERT_FALSE(engine.ReplaceTasks({{.id = "a", .title = "A", .prompt = "go", .interval = "30m"}}));
  engine.Start();
  ScheduledPromptTaskList first = engine.ListTasksWithRevision();
  engine.TriggerNow("a");  // records a topic and a run time
  ASSERT_EQ(host.Locked([&] { return host.submissions.size(); }), 1u);
  ScheduledPromptTaskList after_run = engine.ListTasksWithRevision();
  EXPECT_NE(after_run.tasks, first.tasks);
  EXPECT_EQ(after_run.revision, first.revision) << "a run's record counted as an edit";
  std::vector<ScheduledPromptTask> edited = first.tasks;
  edited[0].title = "A2";
  ASSERT_FALSE(engine.ReplaceTasks(edited, first.revision));
  EXPECT_EQ(engine.ListTasks()[0].last_run_at, after_run.tasks[0].last_run_at);
  std::vector<ScheduledPromptTask> stale = first.tasks;
  stale[0].prompt = "stale";
  EXPECT_EQ(engine.ReplaceTasks(stale, first.revision).Text(), kErrScheduledPromptsChanged.Text());
  EXPECT_EQ(engine.ListTasks()[0].title, "A2");
  EXPECT_EQ(engine.ListTasks()[0].prompt, "go");
  EXPECT_FALSE(engine.ReplaceTasks(stale)) << "a save that quotes no revision is taken as before";
  engine.Stop();
}

}  // namespace
}  // namespace kestrune::desktop
