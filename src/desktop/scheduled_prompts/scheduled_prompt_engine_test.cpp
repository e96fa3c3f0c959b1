#include "desktop/scheduled_prompts/scheduled_prompt_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "base/filepath.h"
#include "base/hash.h"
#include "desktop/scheduled_prompts/scheduled_prompts_test_util.h"
#include "event/event.h"
#include "i18n/testing.h"
#include "fileutil/crash_harness.h"
#include "fileutil/sibling.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;
using fileutil::testing::TempDir;
using testing::FakeScheduledPromptHost;

constexpr int64_t kStartMs = 1781085600000;  // a Wednesday in June 2026, 10:00 UTC

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HeartbeatEngineTest : public ::testing::Test {
 protected:
  void Make() {
    auto ticker = std::make_unique<testing::ManualTicker>();
    ticker_ = ticker.get();
    engine_ = std::make_unique<ScheduledPromptEngine>(host_, ScheduledPromptEngineOptions{.path = Path(),
                                                                              .clock = &clock_,
                                                                              .ticker = std::move(ticker),
                                                                              .controller_attempts = 3,
                                                                              .controller_wait = 1ms,
                                                                              .log = log_.Sink()});
  }
  // An engine started over the given list.
  void StartWith(std::vector<ScheduledPromptTask> tasks) {
    Make();
    ASSERT_FALSE(engine_->ReplaceTasks(std::move(tasks)));
    engine_->Start();
  }
  std::string Path() const { return dir_.Join("state/heartbeat-tasks.json"); }
  static ScheduledPromptTask Task(const std::string& id) {
    return {.id = id,
            .title = "T " + id,
            .prompt = "prompt " + id,
            .interval = "30m",
            .enabled = true,
            .approval_mode = "auto"};
  }
  ScheduledPromptTask Listed(const std::string& id) {
    for (const ScheduledPromptTask& t : engine_->ListTasks())
      if (t.id == id) return t;
    ADD_FAILURE() << "no task " << id;
    return {};
  }
  Json FileTasks() { return Json::parse(ReadText(Path()))["tasks"]; }
  size_t Submitted() {
    return host_.Locked([&] { return host_.submissions.size(); });
  }

  TempDir dir_;
  FakeScheduledPromptHost host_;
  FakeClock clock_{Time::UnixMilli(kStartMs)};
  testing::LogLines log_;
  testing::ManualTicker* ticker_ = nullptr;
  std::unique_ptr<ScheduledPromptEngine> engine_;
};

TEST_F(HeartbeatEngineTest, ADueTaskRunsInItsOwnTopicAndRecordsTheRun) {
  ScheduledPromptTask off = Task("off");
  off.enabled = false;
  StartWith({Task("a"), off});
  engine_->Tick();
  ASSERT_EQ(host_.submissions.size(), 1u) << "a disabled task waits for a run by hand";
  EXPECT_EQ(host_.submissions[0].tab, "tab:topic_1");
  EXPECT_EQ(host_.submissions[0].text, "prompt a");
  ASSERT_EQ(host_.topics.size(), 1u);
  EXPECT_EQ(host_.topics[0].title, "Scheduled: T a");
  EXPECT_EQ(host_.topics[0].scope, "global");
  ScheduledPromptTask a = Listed("a");
  EXPECT_EQ(a.topic_id, "topic_1");
  EXPECT_EQ(a.last_run_at, kStartMs);
  EXPECT_EQ(a.created_at, kStartMs);
  Json file = FileTasks();
  EXPECT_EQ(file[0]["topicId"], "topic_1");
  EXPECT_EQ(file[0]["lastRunAt"], kStartMs);
  EXPECT_FALSE(file[1].contains("topicId"));

  // Not due again before the interval; then the same conversation continues.
  engine_->Tick();
  EXPECT_EQ(host_.submissions.size(), 1u);
  clock_.Advance(30min);
  engine_->Tick();
  ASSERT_EQ(host_.submissions.size(), 2u);
  EXPECT_EQ(host_.submissions[1].tab, "tab:topic_1");
  EXPECT_EQ(host_.topics_made, 1);
  EXPECT_EQ(Listed("a").created_at, kStartMs) << "a creation time once set stays";
}

// A run that found no idle controller, or whose prompt was refused, leaves the slot
// open for the next tick; one that could not make or open its topic counts as served,
// and one whose tab could not be opened is told as not started, by its reason's code.
TEST_F(HeartbeatEngineTest, SkippedRunsAreRetriedAndFailedOnesServed) {
  struct Case {
    const char* name = "";
    std::function<void(FakeScheduledPromptHost&)> spoil{};
    std::string line{};
    bool served = false;
    std::string not_started{};  // the reason of the run's state, when it did not start
  };
  const std::vector<Case> cases = {
      {"running", [](auto& h) { h.statuses["tab:topic_1"].Running = true; },
       "[heartbeat] controller busy for \"Heartbeat: T a\", skipping", false},
      {"prompt pending", [](auto& h) { h.statuses["tab:topic_1"].PendingPrompt = true; },
       "[heartbeat] controller busy for \"Heartbeat: T a\", skipping", false},
      {"no controller", [](auto& h) { h.no_controller = true; },
       "[heartbeat] controller not ready for \"Heartbeat: T a\", skipping", false},
      {"refused", [](auto& h) { h.refuse = true; }, "[heartbeat] submit skipped for \"Heartbeat: T a\"",
       false},
      {"no topic", [](auto& h) { h.create_err = Error::New("disk full"); },
       "[heartbeat] CreateTopic(\"Heartbeat: T a\"): disk full", true},
      {"no tab", [](auto& h) { h.open_err = Error::New("workspaceRoot is required"); },
       "[heartbeat] OpenTab(\"Heartbeat: T a\"): workspaceRoot is required", true, "tab-not-opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeScheduledPromptHost host;
    testing::LogLines log;
    c.spoil(host);
    ScheduledPromptEngine engine(host, {.path = dir.Join("heartbeat-tasks.json"),
                                  .clock = &clock_,
                                  .ticker = std::make_unique<testing::ManualTicker>(),
                                  .controller_attempts = 3,
                                  .controller_wait = 1ms,
                                  .log = log.Sink()});
    ASSERT_FALSE(engine.ReplaceTasks({Task("a")}));
    engine.Tick();
    EXPECT_EQ(log.Count(c.line), 1u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(engine.ListTasks()[0].last_run_at, c.served ? kStartMs : 0);
    EXPECT_TRUE(host.submissions.empty());
    std::string reason;
    for (const ScheduledPromptRunView& v : engine.RunViews())
      if (v.state == "not_started") reason = v.reason;
    EXPECT_EQ(reason, c.not_started);
    // Mended, the next tick runs it unless its slot was served.
    host.statuses.clear();
    host.no_controller = host.refuse = false;
    host.create_err = host.open_err = Error();
    engine.Tick();
    EXPECT_EQ(host.submissions.size(), c.served ? 0u : 1u);
  }
}

TEST_F(HeartbeatEngineTest, BackgroundJobsAreNotBusy) {
  host_.statuses["tab:topic_1"].BackgroundJobs = 3;
  StartWith({Task("a")});
  engine_->Tick();
  EXPECT_EQ(host_.submissions.size(), 1u);
}

// A new conversation each run: busy retries stay in the pending topic, and once its
// run is idle the next run makes a fresh one.
TEST_F(HeartbeatEngineTest, NewConversationTasksReuseTheirPendingTopicUntilItIsIdle) {
  ScheduledPromptTask a = Task("a");
  a.new_conversation_each_run = true;
  host_.statuses["tab:topic_1"].Running = true;
  StartWith({a});
  engine_->Tick();
  engine_->Tick();
  EXPECT_EQ(host_.topics_made, 1) << "a retry makes no further topic";
  EXPECT_TRUE(host_.submissions.empty());
  host_.statuses.clear();
  engine_->Tick();
  ASSERT_EQ(host_.submissions.size(), 1u);
  EXPECT_EQ(host_.submissions[0].tab, "tab:topic_1");

  clock_.Advance(31min);
  host_.statuses["tab:topic_1"].Running = true;  // the previous run still works
  engine_->Tick();
  EXPECT_EQ(host_.topics_made, 1);
  EXPECT_EQ(log_.Count("[heartbeat] controller busy for \"Heartbeat: T a\", skipping"), 3u);
  host_.statuses.clear();
  engine_->Tick();
  ASSERT_EQ(host_.submissions.size(), 2u);
  EXPECT_EQ(host_.topics_made, 2);
  EXPECT_EQ(host_.topics[1].title, "Scheduled: T a");
  EXPECT_EQ(host_.submissions[1].tab, "tab:topic_2");
  EXPECT_EQ(Listed("a").topic_id, "topic_2");
}

// The page saves the whole list while a run is under way: its edit stays, and only
// what the run learnt is taken; a task deleted meanwhile is not brought back.
TEST_F(HeartbeatEngineTest, APageSaveDuringARunSurvivesTheMerge) {
  ScheduledPromptTask b = Task("b");
  b.enabled = false;
  StartWith({Task("a"), b});
  host_.on_submit = [&] {
    ScheduledPromptTask edited = Task("a");
    edited.title = "renamed";
    edited.interval = "1h";
    edited.created_at = 5;
    ASSERT_FALSE(engine_->ReplaceTasks({edited, b}));
  };
  engine_->Tick();
  ScheduledPromptTask a = Listed("a");
  EXPECT_EQ(a.title, "renamed");
  EXPECT_EQ(a.interval, "1h");
  EXPECT_EQ(a.topic_id, "topic_1");
  EXPECT_EQ(a.last_run_at, kStartMs);
  EXPECT_EQ(a.created_at, 5) << "a creation time the page set stays";
  EXPECT_EQ(FileTasks()[0]["title"], "renamed");

  host_.on_submit = [&] { ASSERT_FALSE(engine_->ReplaceTasks({b})); };
  engine_->TriggerNow("a");
  ASSERT_EQ(engine_->ListTasks().size(), 1u);
  EXPECT_EQ(engine_->ListTasks()[0].id, "b");
  EXPECT_EQ(FileTasks().size(), 1u);
}

// Each run leaves its claim file in "heartbeat-tasks.json.runs": a deleted task's goes
// with it, a running task's only once its run ends, and a start clears those of tasks
// the file no longer holds that no run holds.
TEST_F(HeartbeatEngineTest, ADeletedTasksRunClaimGoesUnlessARunHoldsIt) {
  const std::string runs = Path() + ".runs";
  auto claims = [&] {
    std::set<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(runs, ec), end; !ec && it != end; it.increment(ec))
      names.insert(it->path().filename().string());
    return names;
  };
  auto claim = [](const std::string& id) { return Sha256Hex(id).substr(0, 24) + ".lock"; };
  StartWith({Task("a"), Task("b"), Task("c")});
  engine_->Tick();
  ASSERT_EQ(Submitted(), 3u);
  ASSERT_EQ(claims(), (std::set<std::string>{claim("a"), claim("b"), claim("c")}));

  // A task deleted while none of its runs is on: its claim goes, the others' stay.
  ASSERT_FALSE(engine_->ReplaceTasks({Listed("a"), Listed("b")}));
  EXPECT_EQ(claims(), (std::set<std::string>{claim("a"), claim("b")}));

  // While a runs, b is deleted, then a itself: b's claim goes, a's is held and stays
  // until the run's end, which leaves none.
  std::set<std::string> during_run;
  bool edited = false;
  host_.on_submit = [&] {
    if (std::exchange(edited, true)) return;
    EXPECT_FALSE(engine_->ReplaceTasks({Listed("a")}));
    EXPECT_EQ(claims(), std::set<std::string>{claim("a")}) << "a running task's claim survives another's delete";
    EXPECT_FALSE(engine_->ReplaceTasks({}));
    during_run = claims();
  };
  engine_->TriggerNow("a");
  EXPECT_EQ(during_run, std::set<std::string>{claim("a")}) << "a held claim stays while its run is on";
  EXPECT_TRUE(claims().empty()) << "the deleted task's run left its claim behind";
  EXPECT_TRUE(FileTasks().empty());
  engine_->Stop();

  // What an older program or a killed run leaves: claims of tasks the file no longer
  // holds, one of them held by a run of another scheduler (here a lock of the test's
  // own), a claim of a task the file holds, and a file that is no claim.
  ASSERT_FALSE(engine_->ReplaceTasks({Task("kept")}));
  for (const std::string& name : {claim("gone"), claim("held"), claim("kept"), std::string("notes.txt")})
    std::ofstream(filepath::Join(runs, name)) << "";
  auto held = fileutil::TryLockFile(filepath::Join(runs, claim("held")));
  ASSERT_TRUE(held && held->valid());
  Make();
  engine_->Start();
  EXPECT_EQ(claims(), (std::set<std::string>{claim("held"), claim("kept"), "notes.txt"}));
  // Once that run has let go, the next start clears it too.
  *held = fileutil::File();
  engine_->Stop();
  Make();
  engine_->Start();
  EXPECT_EQ(claims(), (std::set<std::string>{claim("kept"), "notes.txt"}));
}

TEST_F(HeartbeatEngineTest, TheTaskFile) {
  Make();
  ASSERT_FALSE(engine_->ReplaceTasks({}));
  EXPECT_EQ(ReadText(Path()), "{\n  \"tasks\": []\n}");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(Path()) << R"({"tasks": null})";
  EXPECT_TRUE(engine_->ReloadTasks().empty());

  // What the page writes comes back field for field; unset fields stay out.
  ScheduledPromptTask full = Task("x");
  full.scope = "project";
  full.workspace_root = "/w";
  full.new_conversation_each_run = true;
  full.time_window_start = "22:00";
  full.notify_channels = false;
  ASSERT_FALSE(engine_->ReplaceTasks({full, Task("y")}));
  EXPECT_EQ(engine_->ReloadTasks(), (std::vector<ScheduledPromptTask>{full, Task("y")}));
  Json y = FileTasks()[1];
  EXPECT_EQ(y, (Json{{"id", "y"},
                     {"title", "T y"},
                     {"prompt", "prompt y"},
                     {"interval", "30m"},
                     {"enabled", true},
                     {"approvalMode", "auto"}}));
  EXPECT_EQ(FileTasks()[0]["notifyChannels"], false);

  // A file that is not JSON is kept aside, twice without overwriting the first.
  for (int round = 0; round < 2; ++round) {
    std::ofstream(Path()) << "{\"tasks\": [ {\"id\": \"lost\"";
    EXPECT_TRUE(engine_->ReloadTasks().empty());
  }
  EXPECT_EQ(ReadText(Path() + ".corrupt"), "{\"tasks\": [ {\"id\": \"lost\"");
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Join("state")))
    kept.push_back(e.path().filename().string());
  std::sort(kept.begin(), kept.end());
  // Beside them only the lock file that every process's change of the list takes.
  ASSERT_EQ(kept.size(), 3u) << ::testing::PrintToString(kept);
  EXPECT_EQ(kept[0], "heartbeat-tasks.json.corrupt");
  EXPECT_EQ(kept[1], "heartbeat-tasks.json.corrupt-" + std::to_string(kStartMs));
  EXPECT_EQ(kept[2], "heartbeat-tasks.json.lock");
  std::vector<std::string> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("[heartbeat] invalid config: ")) << lines[0];
  EXPECT_EQ(lines[1], "[heartbeat] kept the unreadable task file as " + Path() + ".corrupt");
  EXPECT_EQ(lines[3], "[heartbeat] kept the unreadable task file as " + Path() + ".corrupt-" +
                          std::to_string(kStartMs));
  // A file of the wrong shape is as unreadable.
  std::ofstream(Path()) << R"({"tasks": {"id": "a"}})";
  EXPECT_TRUE(engine_->ReloadTasks().empty());
  EXPECT_FALSE(std::filesystem::exists(Path()));

  // Start reads the file and says how many tasks it found.
  ASSERT_FALSE(engine_->ReplaceTasks({Task("a"), Task("b")}));
  Make();
  engine_->Start();
  EXPECT_EQ(engine_->ListTasks().size(), 2u);
  EXPECT_EQ(log_.Lines().back(), "[heartbeat] engine started (2 tasks)");
}

TEST_F(HeartbeatEngineTest, RunsByHand) {
  ScheduledPromptTask off = Task("off");
  off.enabled = false;
  off.interval = "0";  // never due
  StartWith({off});
  engine_->TriggerNow("nobody");
  EXPECT_TRUE(host_.topics.empty());
  EXPECT_TRUE(host_.submissions.empty());
  engine_->TriggerNow("off");
  ASSERT_EQ(host_.submissions.size(), 1u);
  EXPECT_EQ(Listed("off").last_run_at, kStartMs);
}

TEST_F(HeartbeatEngineTest, TheApprovalModeNeverWidens) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Auto ", "auto"}, {"YOLO", "yolo"},  {"ask", "ask"},    {"full", "ask"},
      {"", "ask"},        {"manual", "ask"}, {"bypass", "ask"}, {"yolo!", "ask"}};
  std::vector<ScheduledPromptTask> tasks;
  for (size_t i = 0; i < cases.size(); ++i) {
    ScheduledPromptTask t = Task("m" + std::to_string(i));
    t.approval_mode = cases[i].first;
    tasks.push_back(t);
  }
  StartWith(tasks);
  engine_->Tick();
  ASSERT_EQ(host_.modes.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(host_.modes[i], "tab:topic_" + std::to_string(i + 1) + "=" + cases[i].second) << cases[i].first;
  EXPECT_EQ(FileTasks()[0]["approvalMode"], " Auto ") << "the page's word is kept as written";
}

class FakeBots final : public ScheduledPromptBotRuntime {
 public:
  bool Running() override { return running; }
  Error LoadConfig() override { return load_err; }
  size_t ForwardTargetCount() override { return targets; }
  event::SinkPtr NewForwarder() override {
    forwarder = std::make_shared<event::FuncSink>(nullptr);
    return forwarder;
  }
  bool running = true;
  Error load_err;
  size_t targets = 1;
  event::SinkPtr forwarder;
};

TEST_F(HeartbeatEngineTest, ForwardingToChatsOnlyWithARunningBotAndTargets) {
  ScheduledPromptTask a = Task("a");
  a.notify_channels = true;
  ScheduledPromptTask quiet = Task("q");
  quiet.notify_channels = false;
  StartWith({a, quiet});
  engine_->Tick();  // no bot runtime at all
  EXPECT_EQ(host_.submissions.size(), 2u);
  EXPECT_TRUE(host_.sink_calls.empty());

  FakeBots bots;
  host_.bots = &bots;
  struct Case {
    const char* name = "";
    std::function<void()> set{};
    bool attached = false;
  };
  for (const Case& c :
       std::vector<Case>{{"stopped", [&] { bots.running = false; }, false},
                         {"no targets", [&] { bots.targets = 0; }, false},
                         {"no config", [&] { bots.load_err = Error::New("bad toml"); }, false},
                         {"running", [] {}, true}}) {
    SCOPED_TRACE(c.name);
    bots = FakeBots();
    c.set();
    host_.sink_calls.clear();
    engine_->TriggerNow("a");
    engine_->TriggerNow("q");
    EXPECT_EQ(host_.sink_calls,
              c.attached ? std::vector<std::string>{"tab:topic_1 set"} : std::vector<std::string>{});
    if (c.attached) {
      EXPECT_EQ(host_.bot_sinks["tab:topic_1"], bots.forwarder);
    }
  }
  EXPECT_EQ(log_.Count("[heartbeat] load config for bot forward: bad toml"), 1u);
  EXPECT_EQ(log_.Count("[heartbeat] bot forwarding attached: 1 target(s) for tab tab:topic_1"), 1u);

  // A refused prompt takes its forwarder off again.
  host_.sink_calls.clear();
  host_.refuse = true;
  engine_->TriggerNow("a");
  EXPECT_EQ(host_.sink_calls, (std::vector<std::string>{"tab:topic_1 set", "tab:topic_1 cleared"}));
}

TEST_F(HeartbeatEngineTest, WhereATaskRuns) {
  const std::string alpha = dir_.Join("alpha");
  std::filesystem::create_directories(alpha);
  ScheduledPromptTask project = Task("p");
  project.scope = "project";
  project.workspace_root = alpha;
  ScheduledPromptTask rootless = Task("r");
  rootless.scope = "project";
  ScheduledPromptTask other = Task("o");
  other.scope = "elsewhere";
  // Its folder was removed since the task was saved.
  ScheduledPromptTask gone = Task("g");
  gone.scope = "project";
  gone.workspace_root = dir_.Join("gone");
  StartWith({project, rootless, other, gone});
  engine_->Tick();
  ASSERT_EQ(host_.opened.size(), 3u);
  EXPECT_EQ(host_.opened[0].where, "project:" + alpha);
  EXPECT_EQ(host_.opened[1].where, "global") << "a project task without a folder runs globally";
  EXPECT_EQ(host_.opened[2].where, "global");
  ASSERT_EQ(host_.topics.size(), 3u) << "no topic is made for a folder that is gone";
  EXPECT_EQ(host_.topics[0].scope, "project");
  EXPECT_EQ(host_.topics[0].root, alpha);
  // The run that could not start is told, by its reason's code.
  std::vector<ScheduledPromptRunView> refused;
  for (const ScheduledPromptRunView& v : engine_->RunViews())
    if (v.state == "not_started") refused.push_back(v);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].task_id, "g");
  EXPECT_EQ(refused[0].reason, "workspace-missing");
  EXPECT_EQ(Json(refused[0])["reason"], "workspace-missing");
}

// The loop: nothing at start, a run on every tick, and Stop ends it even while a run
// waits for a controller.
TEST_F(HeartbeatEngineTest, TheLoopRunsOnTicksAndStops) {
  StartWith({Task("a")});
  EXPECT_EQ(Submitted(), 0u) << "no check at start";
  ticker_->Fire();
  ASSERT_TRUE(host_.WaitSubmissions(1)) << "awaited the tick's run";
  clock_.Advance(31min);
  host_.Locked([&] {
    host_.no_controller = true;
    return 0;
  });
  engine_ = std::make_unique<ScheduledPromptEngine>(
      host_, ScheduledPromptEngineOptions{.path = Path(),
                                    .clock = &clock_,
                                    .ticker = std::make_unique<testing::ManualTicker>(),
                                    .controller_attempts = 1 << 30,
                                    .controller_wait = 1ms,
                                    .log = log_.Sink()});
  engine_->Start();
  std::thread waiting([&] { engine_->TriggerNow("a"); });
  for (auto until = std::chrono::steady_clock::now() + testing::kHeartbeatBound;
       host_.Locked([&] { return host_.opened.size(); }) < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  engine_->Stop();
  waiting.join();
  EXPECT_EQ(log_.Count("[heartbeat] controller not ready for \"Heartbeat: T a\", skipping"), 1u);
}

}  // namespace
}  // namespace kestrune::desktop

namespace kestrune::desktop {
namespace {

// A save interrupted at any moment leaves the old list or the new one, never a torn
// or empty file, and the file stays private.
TEST(HeartbeatFile, AKilledWriterLeavesOneWholeList) {
  fileutil::testing::TempDir dir;
  const std::string path = dir.Join("heartbeat-tasks.json");
  std::mt19937 rng(20261219);
  uint64_t next = 1;
  for (int cycle = 0; cycle < 25; ++cycle) {
    SCOPED_TRACE(cycle);
    fileutil::testing::KillRun run =
        fileutil::testing::RunAndKill(KESTRUNE_SCHEDULED_PROMPTS_WRITER, "tasks", dir.path(), next, 3000, rng);
    ASSERT_TRUE(run.killed);
    ASSERT_TRUE(run.last_committed.has_value()) << "the writer never saved";
    auto tasks = DecodeScheduledPrompts(ReadText(path));
    ASSERT_TRUE(tasks.has_value()) << "torn task file: " << tasks.error().Text();
    ASSERT_FALSE(tasks->empty());
    const std::string title = (*tasks)[0].title;
    const uint64_t version = std::stoull(title.substr(1));
    EXPECT_GE(version, *run.last_committed);
    EXPECT_EQ(tasks->size(), version % 5 + 1);
    for (const ScheduledPromptTask& t : *tasks) {
      EXPECT_EQ(t.title, title);
      EXPECT_EQ(t.prompt.size(), version * 7919 % 9000);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    next = std::max(version, *run.last_committed) + 1;
  }
}

// A run's turn as its tab reports it: the watch the engine put on the tab sees every
// event, and the run's state, the page's word of it and the person's notification
// follow; a run nobody answers is stopped once it waited the whole limit.
TEST_F(HeartbeatEngineTest, ARunWaitingForAPersonReachesThemAndEndsWhenNobodyAnswers) {
  ScheduledPromptTask a = Task("a");
  a.approval_mode = "";  // runs in "ask"
  ScheduledPromptTask b = Task("b");
  a.interval = b.interval = "0";  // run by hand only: the ticks below only watch the waits
  StartWith({a, b});
  auto emit = [&](const std::string& tab, event::Kind kind, const std::string& id = "") {
    event::SinkPtr watch = host_.Locked([&] { return host_.watches[tab]; });
    ASSERT_NE(watch, nullptr) << tab;
    event::Event e;
    e.kind = kind;
    e.approval.id = id;
    e.ask.id = id;
    if (kind == event::Kind::kTurnDone) e.run_outcome = std::string(event::kRunCompleted);
    watch->Emit(e);
  };
  auto state = [&](const std::string& id) -> ScheduledPromptRunView {
    for (const ScheduledPromptRunView& v : engine_->RunViews())
      if (v.task_id == id) return v;
    return {};
  };
  EXPECT_TRUE(engine_->RunViews().empty()) << "nothing ran yet";
  engine_->TriggerNow("a");
  engine_->TriggerNow("b");
  EXPECT_EQ(host_.modes[0], "tab:topic_1=ask");
  EXPECT_EQ(state("a"), (ScheduledPromptRunView{"a", "tab:topic_1", "running", "", kStartMs, 30}));
  EXPECT_GE(host_.runs_changed, 2) << "each run is told to whoever shows the list";

  // a asks for an approval: the person hears of it, the list says so.
  const int before = host_.runs_changed;
  clock_.Advance(std::chrono::minutes(1));
  emit("tab:topic_1", event::Kind::kApprovalRequest, "7");
  EXPECT_EQ(state("a").state, "waiting_approval");
  EXPECT_EQ(state("a").pending_id, "7");
  EXPECT_EQ(state("a").since, kStartMs + 60'000);
  EXPECT_EQ(host_.notified, (std::vector<std::string>{"The scheduled prompt “T a” waits for your approval."}));
  EXPECT_EQ(host_.runs_changed, before + 1);
  // The same request again (replayed for a page that loaded) is no news.
  clock_.Advance(std::chrono::minutes(5));
  emit("tab:topic_1", event::Kind::kApprovalRequest, "7");
  EXPECT_EQ(host_.notified.size(), 1u);
  EXPECT_EQ(state("a").since, kStartMs + 60'000) << "the wait counts from the request";
  clock_.Advance(-std::chrono::minutes(5));
  // b asks a question, is answered (work goes on) and finishes.
  emit("tab:topic_2", event::Kind::kAskRequest, "q1");
  EXPECT_EQ(state("b").state, "waiting_answer");
  emit("tab:topic_2", event::Kind::kToolDispatch);
  EXPECT_EQ(state("b").state, "running");
  emit("tab:topic_2", event::Kind::kTurnDone);
  EXPECT_EQ(state("b").state, "completed");
  ASSERT_EQ(host_.notified.size(), 2u);
  EXPECT_EQ(host_.notified[1], "The scheduled prompt “T b” waits for your answer.");

  // Short of the limit a tick leaves the wait alone; at the limit the run is stopped.
  clock_.Advance(std::chrono::minutes(30) - std::chrono::milliseconds(1));
  engine_->Tick();
  EXPECT_EQ(state("a").state, "waiting_approval");
  EXPECT_TRUE(host_.cancelled.empty());
  clock_.Advance(std::chrono::milliseconds(1));
  engine_->Tick();
  EXPECT_EQ(state("a").state, "timed_out");
  EXPECT_EQ(host_.cancelled, (std::vector<std::string>{"tab:topic_1"}));
  ASSERT_EQ(host_.notified.size(), 3u);
  EXPECT_EQ(host_.notified[2], "The scheduled prompt “T a” was stopped: nobody answered it within 30 minutes.");
  // The cancelled turn's end does not hide why it ended; a later tick stops nothing more.
  emit("tab:topic_1", event::Kind::kTurnDone);
  EXPECT_EQ(state("a").state, "timed_out");
  engine_->Tick();
  EXPECT_EQ(host_.cancelled.size(), 1u);

  // A refused submission leaves the state of the run before it.
  host_.refuse = true;
  engine_->TriggerNow("b");
  EXPECT_EQ(state("b").state, "completed");
}

// The texts reach the person in the interface's language.
TEST_F(HeartbeatEngineTest, WhatAWaitingRunSaysIsInTheInterfacesLanguage) {
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  StartWith({Task("a")});
  engine_->TriggerNow("a");
  ASSERT_EQ(host_.topics.size(), 1u);
  EXPECT_EQ(host_.topics[0].title, "定时：T a");
  event::Event e;
  e.kind = event::Kind::kApprovalRequest;
  host_.Locked([&] { return host_.watches["tab:topic_1"]; })->Emit(e);
  EXPECT_EQ(host_.notified, (std::vector<std::string>{"定时提示词“T a”正在等待你的批准。"}));
}

}  // namespace
}  // namespace kestrune::desktop
