// The App's lifecycle against a recording window, recording stand-ins of the
// subsystems around it and sessions that record what is asked of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "agent/store/lease.h"
#include "base/log.h"
#include "desktop/app/app.h"
#include "desktop/core/state_files.h"
#include "desktop/core/state_test_util.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_sink.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/telemetry_retry.h"
#include "desktop/tabs/wait_stopped.h"
#include "desktop/window_controls.h"
#include "i18n/testing.h"
#include "mutation/lease.h"
#include "notify/notify.h"
#include "platform/shell/recording.h"
#include "plugin/codegraph_record.h"
#include "plugin/host.h"

namespace kestrune::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Everything the stand-ins, sessions and tab hooks are asked, in order.
class Journal {
 public:
  // Locked because the App also works in tasks of its own, so an entry can arrive while the test's
  // thread is reading or adding.
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a matcher can walk it while further entries are still
  // being added.
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Compares whole entries, not parts: counting "a close" does not pick up "tab_a telemetry
  // retired" or "knowledge close".
  int Count(const std::string& entry) const {
    std::lock_guard lock(mu_);
    return int(std::count(entries_.begin(), entries_.end(), entry));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// This and the other recorders keep a reference to the journal, not a copy, so the journal must
// outlive every App that holds them.
struct RecordingIsland : DynamicIsland {
  explicit RecordingIsland(Journal& j) : j(j) {}
  void Start(shell::Window&) override { j.Add("island start"); }
  void Stop() override { j.Add("island stop"); }
  Journal& j;
};
struct RecordingBots : BotBridge {
  explicit RecordingBots(Journal& j) : j(j) {}
  void StartScheduler(const ScheduledPromptUses&) override { j.Add("scheduler start"); }
  void StopScheduler() override { j.Add("scheduler stop"); }
  void RefreshBotRuntime(BotPages&) override { j.Add("bots refresh"); }
  // Both arguments go into the entry, so a test that expects "bots stop stopped: bot runtime
  // stopped" pins the status and the message as well as the call.
  void StopBotRuntime(std::string_view status, std::string_view message) override {
    j.Add("bots stop " + std::string(status) + ": " + std::string(message));
  }
  bool UpdateConnectionToolApprovalMode(std::string_view, std::string_view) override { return false; }
  Journal& j;
};
struct RecordingOverview : UsageOverview {
  explicit RecordingOverview(Journal& j) : j(j) {}
  void Shutdown() override { j.Add("overview shutdown"); }
  Journal& j;
};
struct RecordingKnowledge : KnowledgeBridge {
  explicit RecordingKnowledge(Journal& j) : j(j) {}
  // An empty Error means success here: the authorization is granted without an entry, which keeps
  // the journal to lifecycle calls.
  Error RequireSensitiveSubmissionAuthorization(std::string_view, std::string_view,
                                                std::string_view) override {
    return {};
  }
  void CloseProtectedKnowledge() override { j.Add("knowledge close"); }
  Journal& j;
};
struct RecordingChanges : WorkspaceChanges {
  explicit RecordingChanges(Journal& j) : j(j) {}
  // Left out of the journal on purpose of the exact list in the shutdown test, which names only
  // the cache's own shutdown.
  void CloseTab(std::string_view) override {}
  void Shutdown() override { j.Add("snapshot cache shutdown"); }
  Journal& j;
};

// A session that records the lifecycle calls; running_for polls say how long it
// keeps running once stopped (-1: never stops).
class RecordingSession : public testing::StubSession,
                         public control::ForegroundQuiescer,
                         public control::ShutdownSnapshotter {
 public:
  RecordingSession(Journal& j, std::string name, int running_for = 0)
      : j_(j), name_(std::move(name)), running_for_(running_for) {}
  // The session is its own quiescer and snapshotter, so the calls the App makes through these two
  // interfaces land in the same journal under the same name.
  control::ForegroundQuiescer* Quiescer() override { return this; }
  control::ShutdownSnapshotter* ShutdownSnapshots() override { return this; }
  void QuiesceForeground() override { j_.Add(name_ + " quiesce"); }
  // With running_for 3 the polls numbered 0, 1 and 2 answer true and the fourth answers false, so
  // a waiter sleeps three times. The negative case has to be tested first: compared with -1, the
  // very first poll would already say stopped.
  bool Running() const override {
    if (running_for_ < 0) return true;
    return polls_++ < running_for_;
  }
  // The entry is written before the result is returned, so a snapshot that fails still shows up in
  // the journal. The different wording from Snapshot lets a test tell which of the two was used.
  Error SnapshotForShutdown() override {
    j_.Add(name_ + " shutdown snapshot");
    return snapshot_err_;
  }
  Error Snapshot() override {
    j_.Add(name_ + " snapshot");
    return {};
  }
  // Records first and throws afterwards, so the attempt to close is counted even when it blows up.
  void Close() override {
    j_.Add(name_ + " close");
    if (throw_on_close_) throw std::runtime_error("close blew up");
  }
  // The telemetry sidecar's name is built on this path: session "a" leads to
  // "/sessions/a.jsonl.telemetry.json" in the shutdown test.
  std::string SessionPath() const override { return "/sessions/" + name_ + ".jsonl"; }

  // Empty by default, which is success; a test sets it before the shutdown to make the snapshot
  // fail.
  Error snapshot_err_;
  bool throw_on_close_ = false;

 private:
  Journal& j_;
  std::string name_;
  int running_for_;
  // Mutable because Running is const in the interface, yet has to count how often it was asked.
  mutable int polls_ = 0;
};

// An account gate whose two steps the test gives.
class LifecycleAccountGate final : public AccountGate {
 public:
  LifecycleAccountGate(std::function<void()> gate, std::function<void()> stop)
      : gate_(std::move(gate)), stop_(std::move(stop)) {}
  // Either step may be null, as the tests pass nullptr for the one they don't care about; calling
  // an empty std::function would throw.
  void Gate() override {
    if (gate_) gate_();
  }
  void StopRefresh() override {
    if (stop_) stop_();
  }

 private:
  std::function<void()> gate_, stop_;
};

class Lifecycle : public testing::PrivateRootsTest {
 protected:
  Lifecycle() {
    std::filesystem::create_directories(dir_.Join("config"));
    std::filesystem::create_directories(dir_.Join("home"));
    std::filesystem::create_directories(dir_.Join("state"));
    services_ = AppServices::StandIns();
    services_.island = std::make_shared<RecordingIsland>(journal_);
    services_.bots = std::make_shared<RecordingBots>(journal_);
    services_.overview = std::make_shared<RecordingOverview>(journal_);
    services_.knowledge = std::make_shared<RecordingKnowledge>(journal_);
    services_.workspace_changes = std::make_shared<RecordingChanges>(journal_);
  }

  // Each App gets a copy of services_, but the recorders inside are shared pointers. Two Apps made
  // in one test therefore write to the same journal, and counts add up across them.
  std::unique_ptr<App> MakeApp() { return MakeApp(services_); }
  std::unique_ptr<App> MakeApp(AppServices services) {
    auto app = std::make_unique<App>(std::move(services));
    // The wait for stopped sessions polls every 10 ms for at most 5000 ms. The sleep function only
    // adds the duration to slept_, so a test can check the exact waiting time without spending it.
    app->tab_runtimes().detached().SetStopWait(
        {std::chrono::milliseconds(10), std::chrono::milliseconds(5000), [this](std::chrono::milliseconds d) {
           std::lock_guard lock(slept_mu_);
           slept_ += d;
         }});
    return app;
  }

  // The session may be null, for a tab that has only telemetry left to settle. The hooks capture
  // the fixture, so they must not run after it is gone; the id is captured by value because they
  // outlive this call.
  std::shared_ptr<WorkspaceTab> Tab(const std::string& id, std::shared_ptr<control::SessionAPI> ctrl) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->ctrl = std::move(ctrl);
    tab->shutdown.quiesce_autosave = [this, id] { journal_.Add(id + " autosave quiesced"); };
    // Returning an empty Error reports the flush as successful; the sidecar path is recorded so
    // that tests can check where the telemetry went.
    tab->shutdown.flush_telemetry = [this, id](const std::string& sidecar) {
      journal_.Add(id + " telemetry flushed to " + sidecar);
      return Error();
    };
    tab->shutdown.retire_telemetry = [this, id] { journal_.Add(id + " telemetry retired"); };
    return tab;
  }

  // Replaces the whole configuration file. The value is put between the quotes unescaped, so it
  // must not contain quotes or backslashes.
  void CloseBehaviour(const std::string& value) {
    Write(dir_.Join("config") + "/config.toml", "[desktop]\nclose_behavior = \"" + value + "\"\n");
  }

  // Declared before services_, whose recorders refer to it: members are destroyed in reverse
  // order, so the journal goes last of the two.
  Journal journal_;
  AppServices services_;
  std::mutex slept_mu_;
  // The sum of all pretended sleeps of every App in the test, not the length of the latest wait.
  std::chrono::milliseconds slept_{0};
  shell::RecordingWindow window_;
};

TEST_F(Lifecycle, RuntimeStartsOnlyWithAWindowAndOnlyOnce) {
  // Atomic because the restore hook can run in one of the runtime's tasks rather than on the
  // test's thread.
  std::atomic<int> restores = 0;
  AppServices services = services_;
  services.restore_tabs = [&] { ++restores; };
  auto app = MakeApp(services);
  // A start without a window must do nothing and must also not use up the single start, since the
  // calls after Startup are still expected to take effect.
  app->StartAuthenticatedRuntime();
  EXPECT_TRUE(journal_.Entries().empty()) << "started without a window";

  app->Startup(window_);
  app->StartAuthenticatedRuntime();
  app->StartAuthenticatedRuntime();
  app.reset();  // waits for the runtime's tasks
  EXPECT_EQ(journal_.Count("island start"), 1);
  EXPECT_EQ(journal_.Count("scheduler start"), 1);
  EXPECT_EQ(journal_.Count("bots refresh"), 1);
  EXPECT_EQ(restores, 1);
}

// A code-graph server recorded by a run that has ended is dealt with before any tab
// is restored, so that a restored tab never meets it.
TEST_F(Lifecycle, RecordsOfEndedRunsAreReapedBeforeTabsAreRestored) {
  const std::string dir = plugin::CodeGraphRecordDir();
  ASSERT_FALSE(dir.empty());
  plugin::ProcessStamp ended_run = plugin::SelfStamp();
  ended_run.start_ticks += 1;  // this pid, but not this process: that run is gone
  // The recorded server has this process's pid with start tick 1, so only the start ticks tell it
  // from the running test. The assertion is an ASSERT_FALSE because an Error is true when
  // something failed.
  ASSERT_FALSE(plugin::WriteCodeGraphRecord(
      dir,
      {plugin::ProcessStamp{ended_run.pid, 1}, {"node", "codegraph.js", "serve", "--mcp"}, ended_run, ""}));
  // Proves that the record is there to begin with; otherwise finding none at restore time would
  // show nothing.
  ASSERT_EQ(plugin::LoadCodeGraphRecords(dir).size(), 1u);
  // Optional, so that a restore hook that never ran (nullopt) fails the comparison with 0 instead
  // of passing for an empty directory.
  std::optional<size_t> left_at_restore;
  AppServices services = services_;
  services.restore_tabs = [&] { left_at_restore = plugin::LoadCodeGraphRecords(dir).size(); };
  auto app = MakeApp(services);
  app->Startup(window_);
  app->StartAuthenticatedRuntime();
  app.reset();  // waits for the runtime's tasks
  EXPECT_EQ(left_at_restore, 0u);
}

// The start-up leaves the process where it started, also with a saved workspace: the
// probes, tools and helpers the tabs start never run inside a repository by default.
TEST_F(Lifecycle, TheRuntimeNeverMovesIntoTheLastWorkspace) {
  // The working directory belongs to the whole process, so it is kept here and put back before the
  // expectations, or later tests would run in this test's directory.
  const std::filesystem::path before = std::filesystem::current_path();
  const std::string last = dir_.Join("last-workspace"), start = dir_.Join("started-here");
  std::filesystem::create_directories(last);
  std::filesystem::create_directories(start);
  SaveWorkspace(last);
  // Checked before the directory is changed: a failing ASSERT returns at once and would skip the
  // line that puts the old directory back.
  ASSERT_EQ(LoadWorkspace(), last);
  std::filesystem::current_path(start);
  std::optional<std::string> at_restore;
  AppServices services = services_;
  // Looked at during the restore as well as at the end, since a move into the workspace and back
  // again would not show afterwards.
  services.restore_tabs = [&] { at_restore = std::filesystem::current_path().string(); };
  auto app = MakeApp(services);
  app->Startup(window_);
  app->StartAuthenticatedRuntime();
  app.reset();  // waits for the runtime's tasks
  const std::string after = std::filesystem::current_path().string();
  std::filesystem::current_path(before);
  EXPECT_EQ(at_restore, start);
  EXPECT_EQ(after, start);
}

TEST_F(Lifecycle, WithoutAControlPlaneTheRuntimeStartsAtStartupElseTheAccountGateDecides) {
  int gate_calls = 0;
  AppServices services = services_;
  services.account = std::make_shared<LifecycleAccountGate>([&] { ++gate_calls; }, nullptr);
  auto app = MakeApp(services);
  app->Startup(window_);
  app->BeginWorkingRuntime();
  app.reset();
  EXPECT_EQ(journal_.Count("island start"), 1);
  EXPECT_EQ(gate_calls, 0);

  // In force until the end of the test, so only the second App sees a control plane. For that one
  // BeginWorkingRuntime hands over to the account gate, which here just counts and starts nothing.
  ScopedEnv plane("KESTRUNE_CONTROL_PLANE_URL", "https://control.example.invalid");
  app = MakeApp(services);
  app->Startup(window_);
  app->BeginWorkingRuntime();
  app.reset();
  EXPECT_EQ(gate_calls, 1);
  // The single start is the first App's, still in the shared journal; a second one would mean that
  // the gate had been bypassed.
  EXPECT_EQ(journal_.Count("island start"), 1) << "the runtime started before sign-in";
}

TEST_F(Lifecycle, CloseHidesOrQuitsByTheCloseBehaviour) {
  struct Case {
    std::optional<std::string> behaviour;  // nullopt: no configuration file
    bool keeps_running;
  };
  // Surrounding blanks and letter case don't matter, and "exit" counts as "quit". An empty or
  // unknown value such as "minimise" keeps the program running, as does having no file at all.
  std::vector<Case> cases = {{std::nullopt, true}, {"", true},      {"background", true}, {"minimise", true},
                             {" Quit ", false},    {"EXIT", false}, {"quit", false}};
  for (const Case& c : cases) {
    // Clears the previous round's value, so that a case without a behaviour really runs without a
    // configuration file.
    std::filesystem::remove(dir_.Join("config") + "/config.toml");
    if (c.behaviour) CloseBehaviour(*c.behaviour);
    shell::RecordingWindow w;
    auto app = MakeApp();
    app->Startup(w);
    // True from BeforeClose means that the close is held back and the program goes on; false lets
    // the window close.
    EXPECT_EQ(app->BeforeClose(w), c.keeps_running) << c.behaviour.value_or("(none)");
    EXPECT_EQ(w.Visible(), false);
    if (c.keeps_running) {
      EXPECT_THAT(w.Calls(), ElementsAre("Hide"));
      // The window's state is already written when it is hidden, without waiting for a shutdown.
      EXPECT_EQ(Read(State("desktop-window.json")),
                R"({"width":1240,"height":720,"x":0,"y":0,"maximised":false})");
    }
  }
}

// The notifications the App sends, kept for the test to read.
class CloseNotices final : public notify::Sender {
 public:
  // Keeps just the body and answers with an empty Error, so the App sees a notification that was
  // delivered.
  Error Send(const notify::Message& m) override {
    std::lock_guard lock(mu_);
    bodies.push_back(m.body);
    return {};
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> bodies;
};

// The first close that keeps the program running says so and where to quit, in the
// interface's language; it is remembered across starts, so no later close says it
// again. A close that quits says nothing.
TEST_F(Lifecycle, TheFirstCloseToTheBackgroundSaysSoOnce) {
  // The texts expected below are the Simplified Chinese ones, so the interface language has to be
  // fixed before the App composes them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  CloseBehaviour("quit");
  auto notices = std::make_shared<CloseNotices>();
  {
    // Declared before the App so that it is destroyed after it; the App keeps using the window it
    // was given at Startup.
    shell::RecordingWindow w;
    auto app = MakeApp();
    app->controllers().sink().SetNotificationSender(notices);
    app->Startup(w);
    EXPECT_FALSE(app->BeforeClose(w));
  }
  EXPECT_TRUE(notices->Bodies().empty()) << "a close that quits is no news";
  CloseBehaviour("background");
  // Two starts with two closes each make four closes to the background and one notice. The second
  // start is a new App, so it can know of the notice only from the file checked at the end.
  for (int start = 0; start < 2; ++start) {
    shell::RecordingWindow w;
    auto app = MakeApp();
    app->controllers().sink().SetNotificationSender(notices);
    app->Startup(w);
    EXPECT_TRUE(app->BeforeClose(w));
    EXPECT_TRUE(app->BeforeClose(w));
    EXPECT_THAT(w.Calls(), ElementsAre("Hide", "Hide"));
  }
  const std::vector<std::string> said = notices->Bodies();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("Kestrune 仍在后台运行"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("退出 Kestrune"), std::string::npos) << said[0];
  EXPECT_TRUE(std::filesystem::exists(State("desktop-background-close-told")));
}

TEST_F(Lifecycle, AnExplicitOrSystemQuitLetsOneCloseThrough) {
  auto app = MakeApp();
  app->Startup(window_);
  // No configuration is written, so a close would normally be kept in the background. The quit
  // permits exactly one close: the first BeforeClose uses it up and the second is held back again.
  app->window_controls().QuitApp();
  EXPECT_THAT(window_.Calls(), ElementsAre("Quit"));
  EXPECT_FALSE(app->BeforeClose(window_)) << "the quit was kept in the background";
  EXPECT_TRUE(app->BeforeClose(window_)) << "one quit let two closes through";

  // Concerns no particular App, and is likewise used up by the next close. The second BeforeClose
  // confirms that nothing is left over.
  MarkSystemQuit();
  EXPECT_FALSE(app->BeforeClose(window_));
  EXPECT_TRUE(app->BeforeClose(window_));

  // The page's close button: hidden in the background, nothing more.
  shell::RecordingWindow w;
  auto other = MakeApp();
  other->Startup(w);
  other->window_controls().CloseMainWindow();
  EXPECT_THAT(w.Calls(), ElementsAre("Hide"));
  // Changed while the App is running: the behaviour is read at each close, so the same button
  // first hides and then quits.
  CloseBehaviour("quit");
  other->window_controls().CloseMainWindow();
  EXPECT_THAT(w.Calls(), ElementsAre("Hide", "Quit"));
}

TEST_F(Lifecycle, ShowingAgainKeepsSizeAndMaximisedState) {
  auto app = MakeApp();
  // Before Startup the App has no window to show, and the request must pass without effect.
  app->window_controls().ShowMainWindow();
  EXPECT_TRUE(window_.Calls().empty());
  app->Startup(window_);
  window_.Maximise();
  // Only "Show" and "Present" may follow the test's own "Maximise"; a resize or a restore in
  // between would lose the maximised state.
  app->SecondInstanceLaunch();
  EXPECT_THAT(window_.Calls(), ElementsAre("Maximise", "Show", "Present"));
  EXPECT_TRUE(window_.IsMaximised());
}

TEST_F(Lifecycle, PlacementWhenThePageIsReady) {
  // Centring moves a 1240 by 720 window to the middle of the 1440 by 900 screen, or
  // asks the shell where positions are unknown.
  struct Case {
    std::optional<std::string> saved;
    std::vector<std::string> calls;
    bool screens_fail = false;
    bool positions_unknown = false;
  };
  // Centring gives (1440-1240)/2 = 100 and (900-720)/2 = 90. A saved x of 2800 is below twice the
  // screen's width, 2880, and is kept; 3000 is centred, as are y 1801, past twice the height, and
  // a negative x. If the screens can't be read, 3000 is kept, while -1 leaves the centring to the
  // shell. A state without a size is ignored, its maximised flag included.
  std::vector<Case> cases = {
      {R"({"width":1000,"height":700,"x":2800,"y":100})", {"Move 2800 100", "Show"}},
      {R"({"width":1000,"height":700,"x":3000,"y":100})", {"Move 100 90", "Show"}},
      {R"({"width":1000,"height":700,"x":100,"y":1801})", {"Move 100 90", "Show"}},
      {R"({"width":1000,"height":700,"x":-10,"y":100,"maximised":true})",
       {"Move 100 90", "Maximise", "Show"}},
      {R"({"width":1000,"height":700,"x":3000,"y":100})", {"Move 3000 100", "Show"}, true},
      {R"({"maximised":true})", {"Move 100 90", "Show"}},
      {std::nullopt, {"Move 100 90", "Show"}},
      {std::nullopt, {"Centre", "Show"}, false, true},
      {R"({"width":1000,"height":700,"x":-1,"y":0})", {"Centre", "Show"}, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(State("desktop-window.json"));
    if (c.saved) Write(State("desktop-window.json"), *c.saved);
    shell::RecordingWindow w;
    shell::RecordingWindow::Answers answers;
    answers.screens = {shell::Screen{{0, 0}, {1440, 900}, true}};
    if (c.screens_fail) answers.screens_error = Error::New("no screens");
    answers.positions_known = !c.positions_unknown;
    w.SetAnswers(answers);
    // DomReady works on the window passed to it, without a Startup before. The App lives only for
    // this statement, so the calls are compared after it has gone.
    MakeApp()->DomReady(w);
    EXPECT_EQ(w.Calls(), c.calls) << c.saved.value_or("(none)");
  }
}

TEST_F(Lifecycle, ShutdownRunsInOrderAndLosesNothing) {
  AppServices services = services_;
  services.account = std::make_shared<LifecycleAccountGate>(nullptr, [&] { journal_.Add("account refresh stopped"); });
  auto app = MakeApp(services);
  app->Startup(window_);
  auto a = std::make_shared<RecordingSession>(journal_, "a");
  auto b = std::make_shared<RecordingSession>(journal_, "b");
  auto tab_a = Tab("tab_a", a), tab_b = Tab("tab_b", b);
  tab_a->sink = std::make_shared<TabEventSink>(app.get());
  auto lease = agent::TryAcquireSessionLease(dir_.Join("state") + "/s.jsonl");
  ASSERT_TRUE(lease) << lease.error().Text();
  // The tab becomes the lease's only owner, so the lease can be acquired again below only if the
  // shutdown lets it go.
  tab_a->session_lease = std::move(*lease);
  app->tab_steps().AddTab(tab_a);
  app->tab_steps().AddDetachedSession("/sessions/b.jsonl", tab_b);
  // The same tab is now reachable as an open tab and as a detached session; the shutdown has to
  // recognise it and handle it a single time.
  app->tab_steps().AddDetachedSession("again", tab_a);  // listed once

  app->Shutdown(window_);
  // The work goes in phases across all tabs: every session is quiesced before the first snapshot,
  // and every snapshot is taken before the first close. Within a tab the telemetry is flushed,
  // then retired, and only then is the session closed. The shared knowledge and snapshot cache
  // come last, when no session is open any more.
  EXPECT_THAT(
      journal_.Entries(),
      ElementsAre("account refresh stopped", "island stop", "overview shutdown", "scheduler stop",
                  "bots stop stopped: bot runtime stopped", "a quiesce", "b quiesce",
                  "tab_a autosave quiesced", "tab_b autosave quiesced", "a shutdown snapshot",
                  "b shutdown snapshot", "tab_a telemetry flushed to /sessions/a.jsonl.telemetry.json",
                  "tab_a telemetry retired", "a close",
                  "tab_b telemetry flushed to /sessions/b.jsonl.telemetry.json", "tab_b telemetry retired",
                  "b close", "knowledge close", "snapshot cache shutdown"));
  EXPECT_FALSE(tab_a->sink->Attached());
  EXPECT_EQ(tab_a->session_lease, nullptr);
  // The lease acquired here is a temporary and is released again at the end of the statement.
  EXPECT_TRUE(agent::TryAcquireSessionLease(dir_.Join("state") + "/s.jsonl")) << "the lease was kept";
  EXPECT_TRUE(std::filesystem::exists(State("desktop-window.json")));
  app->Shutdown(window_);
  EXPECT_EQ(journal_.Count("a close"), 1) << "a second shutdown ran again";
}

TEST_F(Lifecycle, ShutdownDrainsTelemetryRetryOwnersAndPendingDeletions) {
  auto app = MakeApp();
  // Neither tab has a session, so the shutdown has to cope with a null controller and still retire
  // the telemetry.
  auto owner = Tab("telemetry_retry_1", nullptr);
  auto deleting = Tab("telemetry_retry_2", nullptr);
  // Starts out uncommitted; the shutdown is expected to commit the deletion and not leave it
  // pending.
  auto deletion = std::make_shared<PendingTelemetryDeletion>(PendingTelemetryDeletion{false, deleting});
  app->tab_runtimes().telemetry_retries().AddTelemetryRetryOwner("/s/1.jsonl", owner);
  app->tab_runtimes().telemetry_retries().AddTelemetryRetryDeletion("/s/2.jsonl", deletion);
  app->Shutdown(window_);
  EXPECT_TRUE(deletion->committed);
  EXPECT_EQ(journal_.Count("telemetry_retry_1 telemetry retired"), 1);
  EXPECT_EQ(journal_.Count("telemetry_retry_2 telemetry retired"), 1);
}

TEST_F(Lifecycle, ASharedControllerIsStoppedWaitedForAndClosedOnce) {
  auto app = MakeApp();
  // Three polls find it running, so the wait is 3 times 10 ms, the 30 ms expected below. Both tabs
  // hold this one session, which must be quiesced and closed once, not once for each tab.
  auto shared = std::make_shared<RecordingSession>(journal_, "shared", 3);
  app->tab_steps().AddTab(Tab("tab_1", shared));
  app->tab_steps().AddTab(Tab("tab_2", shared));
  app->Shutdown(window_);
  EXPECT_EQ(journal_.Count("shared quiesce"), 1);
  EXPECT_EQ(journal_.Count("shared close"), 1);
  EXPECT_EQ(slept_, std::chrono::milliseconds(30)) << "waited more than once";
}

TEST_F(Lifecycle, AControllerThatNeverStopsCostsTheBoundAndAWarning) {
  log::ScopedCapture logs(log::Level::kWarn);
  auto app = MakeApp();
  auto stuck = std::make_shared<RecordingSession>(journal_, "stuck", -1);
  auto quick = std::make_shared<RecordingSession>(journal_, "quick", 1);
  app->tab_steps().AddTab(Tab("tab_stuck", stuck));
  app->tab_steps().AddTab(Tab("tab_quick", quick));
  app->Shutdown(window_);
  // The stuck session uses up its full 5000 ms and the quick one adds a single 10 ms poll. Each
  // session thus has a bound of its own, and one that never stops takes no time from the next.
  EXPECT_EQ(slept_, std::chrono::milliseconds(5010));
  EXPECT_THAT(logs.Text(), HasSubstr("msg=\"desktop: shutdown foreground quiesce failed\" tab=tab_stuck "
                                     "err=\"timed out waiting for cancelled session work to stop\""));
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("tab=tab_quick")));
  EXPECT_EQ(journal_.Count("stuck close"), 1) << "the rest of shutdown did not run";
}

TEST_F(Lifecycle, HostsKnowledgeAndSnapshotsAreClosedEvenWhenAStepThrows) {
  log::ScopedCapture logs(log::Level::kWarn);
  auto app = MakeApp();
  // Fails twice: its snapshot returns an error and its close throws. Neither may keep the shutdown
  // from reaching the steps after it.
  auto broken = std::make_shared<RecordingSession>(journal_, "broken");
  broken->throw_on_close_ = true;
  broken->snapshot_err_ = Error::New("disk full");
  app->tab_steps().AddTab(Tab("tab_x", broken));
  std::shared_ptr<mutation::Lease> lease = mutation::NewLease();
  // The test keeps its own pointer to the lease, so that it can still ask for it once the host has
  // been closed.
  app->tab_runtimes().shared_hosts().AddSharedHost("/work", SharedHost{plugin::Host::NewHost(), lease, 1});
  app->Shutdown(window_);
  EXPECT_EQ(journal_.Count("knowledge close"), 1);
  EXPECT_EQ(journal_.Count("snapshot cache shutdown"), 1);
  // Closing the shared host also closes its lease: a later Acquire is refused with kErrLeaseClosed
  // rather than left waiting.
  auto acquired = lease->Acquire(Context::Background(), "after shutdown");
  ASSERT_FALSE(acquired);
  EXPECT_TRUE(acquired.error().Is(mutation::kErrLeaseClosed));
  EXPECT_THAT(logs.Text(),
              HasSubstr("msg=\"desktop: shutdown snapshot failed\" tab=tab_x err=\"disk full\""));
  EXPECT_THAT(logs.Text(), HasSubstr("close blew up"));
}

TEST_F(Lifecycle, RestartShutsDownInOrderBeforeTheNewProcessStarts) {
  auto app = MakeApp();
  app->Startup(window_);
  app->tab_steps().AddTab(Tab("tab_r", std::make_shared<RecordingSession>(journal_, "r")));
  bool exited = false;
  // The first function starts the new process and the second ends this one. The start is
  // journalled, so its place after the shutdown's entries can be checked.
  app->window_controls().SetRestarter({[&] {
                                         journal_.Add("started again");
                                         return Error();
                                       },
                                       [&] { exited = true; }});
  ASSERT_FALSE(app->window_controls().RestartApplication());
  EXPECT_TRUE(exited);
  std::vector<std::string> e = journal_.Entries();
  // Calling back() on an empty vector is undefined, and a single entry would not show that any
  // shutdown step came before the start.
  ASSERT_GE(e.size(), 2u);
  EXPECT_EQ(e.back(), "started again");
  EXPECT_EQ(journal_.Count("r close"), 1);

  auto failing = MakeApp();
  // When the new process can't be started, its error goes back to the caller unchanged and the
  // exit function must not run, or the user would be left without any running program.
  failing->window_controls().SetRestarter(
      {[] { return Error::New("exec failed"); }, [&] { ADD_FAILURE() << "exited"; }});
  EXPECT_EQ(failing->window_controls().RestartApplication().Text(), "exec failed");
}

TEST_F(Lifecycle, PlatformAndBoundMethods) {
  auto app = MakeApp();
  shell::Methods m = app->Methods();
  EXPECT_EQ(shell::Dispatch(m, Context::Background(), R"({"name":"Platform","args":[]})"),
            R"({"result":"linux"})");
  // The factor 9 is accepted without an error but limited: reading it back gives 2.
  EXPECT_EQ(shell::Dispatch(m, Context::Background(), R"({"name":"SetDesktopZoomFactor","args":[9]})"),
            R"({"result":null})");
  EXPECT_EQ(shell::Dispatch(m, Context::Background(), R"({"name":"GetDesktopZoomFactor","args":[]})"),
            R"({"result":2})");
  // A method's failure comes back as an "error" member in place of "result", with the quotes in
  // its text escaped for JSON.
  EXPECT_EQ(
      shell::Dispatch(m, Context::Background(), R"({"name":"BuildDiagnosticReport","args":["Crash","x"]})"),
      R"({"error":"unknown report kind \"Crash\""})");
  // Startup was never called, so there is no window to ask; the answer is a plain false and not an
  // error.
  EXPECT_EQ(shell::Dispatch(m, Context::Background(), R"({"name":"IsMainWindowMaximised","args":[]})"),
            R"({"result":false})");
}

}  // namespace
}  // namespace kestrune::desktop
