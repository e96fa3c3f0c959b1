// The actions the island window files, written as files into the real actions
// directory and picked up by the watcher under a fake clock: hostile entries, the
// freshness and generation rules, cancel, focus, and the window and settings actions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>

#include "base/log.h"
#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/island/island_test_util.h"

namespace kestrune::desktop {
namespace {

using event::Kind;
using fileutil::testing::Exists;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::IslandEvent;
using testing::IslandRig;
using testing::IslandRunning;

// Each row plants one entry holding (or pointing at) an "expand" action and says
// whether the action was carried out and whether the entry is still there.
struct IslandHostileEntry {
  std::string name;
  std::function<void(IslandRig&, const std::string& expand)> plant;
  bool handled;
  bool stays;
  std::string entry = "a.json";
};

TEST(IslandActions, EveryEntryIsCheckedBeforeItActs) {
  const std::vector<IslandHostileEntry> rows = {
      {"a fresh action",
       [](IslandRig& r, const std::string&) {
         r.FileAction("a.json", {{"name", "expand"}});
       },
       true, false},
      {"dated 31 s ago",
       [](IslandRig& r, const std::string&) {
         r.FileAction("a.json", {{"name", "expand"}, {"createdAt", r.NowMs() - 31000}});
       },
       false, false},
      {"dated 6 s ahead",
       [](IslandRig& r, const std::string&) {
         r.FileAction("a.json", {{"name", "expand"}, {"createdAt", r.NowMs() + 6000}});
       },
       false, false},
      {"no creation time",
       [](IslandRig& r, const std::string&) {
         r.FileAction("a.json", {{"name", "expand"}, {"createdAt", 0}});
       },
       false, false},
      {"5,000 bytes",
       [](IslandRig& r, const std::string& expand) {
         WriteFileOrDie(r.ActionPath("a.json"), expand + std::string(5000 - expand.size(), ' '), 0600);
       },
       false, false},
      {"exactly 4,096 bytes",
       [](IslandRig& r, const std::string& expand) {
         WriteFileOrDie(r.ActionPath("a.json"), expand + std::string(4096 - expand.size(), ' '), 0600);
       },
       true, false},
      {"a temporary file",
       [](IslandRig& r, const std::string& expand) {
         WriteFileOrDie(r.ActionPath(".dynamic-island-1.tmp"), expand, 0600);
       },
       false, true, ".dynamic-island-1.tmp"},
      {"a link to a file outside",
       [](IslandRig& r, const std::string& expand) {
         WriteFileOrDie(r.dir_.Join("outside.json"), expand, 0600);
         ASSERT_EQ(::symlink(r.dir_.Join("outside.json").c_str(), r.ActionPath("x.json").c_str()), 0);
       },
       false, false, "x.json"},
      {"another user's file",
       [](IslandRig& r, const std::string& expand) {
         WriteFileOrDie(r.ActionPath("a.json"), expand, 0644);
         ASSERT_EQ(::chown(r.ActionPath("a.json").c_str(), 65534, 65534), 0);
       },
       false, false},
      {"a pipe",
       [](IslandRig& r, const std::string&) { ASSERT_EQ(::mkfifo(r.ActionPath("a.json").c_str(), 0600), 0); },
       false, false},
      {"a directory",
       [](IslandRig& r, const std::string&) { ASSERT_EQ(::mkdir(r.ActionPath("a.json").c_str(), 0700), 0); },
       false, true},
      {"not JSON",
       [](IslandRig& r, const std::string&) { WriteFileOrDie(r.ActionPath("a.json"), "{nope", 0600); }, false,
       false},
      {"a list",
       [](IslandRig& r, const std::string&) { WriteFileOrDie(r.ActionPath("a.json"), "[1]", 0600); }, false,
       false},
      {"a name of the wrong type",
       [](IslandRig& r, const std::string&) {
         r.FileAction("a.json", {{"name", 5}});
       },
       false, false},
      {"a generation of the wrong type",
       [](IslandRig& r, const std::string&) {
         r.FileAction("a.json", {{"name", "expand"}, {"generation", "1"}});
       },
       false, false},
      {"a name outside the list",
       [](IslandRig& r, const std::string&) {
         r.FileAction("a.json", {{"name", "EXPAND"}});
       },
       false, false},
      {"reset-position",
       [](IslandRig& r, const std::string&) {
         r.FileAction("a.json", {{"name", "reset-position"}});
       },
       false, false},
  };
  for (const IslandHostileEntry& row : rows) {
    SCOPED_TRACE(row.name);
    IslandRig rig;
    const std::string expand = Json{{"name", "expand"}, {"createdAt", rig.NowMs()}}.dump();
    row.plant(rig, expand);
    const uint64_t g = rig.Generation();
    rig.Poll();
    EXPECT_EQ(rig.State()["expanded"], row.handled);
    EXPECT_EQ(rig.Generation(), row.handled ? g + 1 : g);
    struct stat st {};
    EXPECT_EQ(::lstat(rig.ActionPath(row.entry).c_str(), &st) == 0, row.stays);
    if (row.name == "a link to a file outside") {
      EXPECT_EQ(ReadFileOrDie(rig.dir_.Join("outside.json")), expand);
    }
  }
}

// A tab running turn 1 of s1 with its task shown.
struct IslandRunningTab {
  IslandRig rig;
  std::shared_ptr<testing::IslandFakeCtrl> ctrl = rig.AddTab("t1");
  IslandRunningTab() { rig.Emit("t1", Kind::kTurnStarted); }
};

TEST(IslandActions, CancelActsOnlyOnTheTaskTheUserSaw) {
  {
    IslandRunningTab r;
    Json a = r.rig.ShownAction("cancel");
    a["generation"] = a["generation"].get<uint64_t>() + 1;
    r.rig.FileAction("a.json", a);
    r.rig.Poll();
    EXPECT_TRUE(r.ctrl->Cancels().empty()) << "a generation the window never read";
  }
  const struct {
    std::string field;
    Json value;
  } foreign[] = {{"taskId", "t1:b1:2"}, {"bindingId", "b0"}, {"submissionId", "s0"}, {"runGeneration", 7}};
  for (const auto& f : foreign) {
    SCOPED_TRACE(f.field);
    IslandRunningTab r;
    Json a = r.rig.ShownAction("cancel");
    a[f.field] = f.value;
    r.rig.FileAction("a.json", a);
    r.rig.Poll();
    EXPECT_TRUE(r.ctrl->Cancels().empty());
  }
  {
    IslandRunningTab r;
    r.ctrl->SetCancelAnswer(false);
    const uint64_t g = r.rig.Generation();
    r.rig.FileAction("a.json", r.rig.ShownAction("cancel"));
    r.rig.Poll();
    EXPECT_EQ(r.ctrl->Cancels(), std::vector<uint64_t>{1});
    EXPECT_EQ(r.rig.Generation(), g) << "a refused cancel changes nothing";
    EXPECT_EQ(r.rig.State()["lifecycle"], "running");
  }
  // An older generation with the same task is still the same task.
  IslandRunningTab r;
  Json a = r.rig.ShownAction("cancel");
  r.rig.Emit("t1", Kind::kReasoning);
  r.rig.FileAction("a.json", a);
  r.rig.Poll();
  EXPECT_EQ(r.ctrl->Cancels(), std::vector<uint64_t>{1});
  EXPECT_EQ(r.rig.State()["lifecycle"], "stopping");
  EXPECT_EQ(r.rig.State()["activity"], "stopping");
  EXPECT_EQ(r.rig.State()["canCancel"], false);
  // A second cancel finds the cancel requested and asks no more.
  r.rig.FileAction("b.json", r.rig.ShownAction("cancel"));
  r.rig.Poll();
  EXPECT_EQ(r.ctrl->Cancels().size(), 1u);
  // The controller stops without a turn-done event reaching the island: the poller
  // clears the task.
  r.ctrl->SetStatus({});
  r.rig.AdvanceBy(seconds(6));
  EXPECT_FALSE(r.rig.State().contains("taskId"));
}

TEST(IslandActions, OpenFocusesOnlyTheTaskTheUserSaw) {
  {
    IslandRunningTab r;
    Json a = r.rig.ShownAction("open");
    const uint64_t shown = a["generation"].get<uint64_t>();
    a["generation"] = shown - 1;
    r.rig.FileAction("a.json", a);
    log::ScopedCapture logged(log::Level::kInfo);
    r.rig.Poll();
    EXPECT_EQ(r.rig.Shows(), 0) << "one generation behind";
    EXPECT_TRUE(r.rig.EmittedEvents().empty());
    // The click that did nothing says why in the log.
    EXPECT_NE(logged.Text().find("msg=\"dynamic island action ignored\" action=open"), std::string::npos) << logged.Text();
    EXPECT_NE(logged.Text().find("shown at generation " + std::to_string(shown - 1) + ", now " + std::to_string(shown)),
              std::string::npos)
        << logged.Text();
  }
  {
    IslandRig rig;
    rig.island().Update([](DynamicIslandSnapshotView& s) { s.awake = s.expanded = true; }, false);
    rig.FileAction("a.json", {{"name", "open"}});
    rig.Poll();
    EXPECT_EQ(rig.State()["expanded"], false);
    EXPECT_EQ(rig.Shows(), 1);
  }
  {
    // Waiting for an approval: the page is sent to it and the controller shows it again.
    IslandRunningTab r;
    auto st = IslandRunning();
    st.PendingPrompt = true;
    r.ctrl->SetStatus(st);
    event::Event approval = IslandEvent(Kind::kApprovalRequest);
    approval.approval.id = "ap1";
    r.rig.Emit("t1", approval);
    r.ctrl->OnReplay([&] { r.rig.Emit("t1", approval); });
    r.rig.island().Update([](DynamicIslandSnapshotView& s) { s.expanded = true; }, false);
    r.rig.FileAction("a.json", r.rig.ShownAction("primary"));
    r.rig.Poll();
    EXPECT_EQ(r.rig.State()["expanded"], false);
    EXPECT_EQ(r.rig.Shows(), 1);
    auto events = r.rig.EmittedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "dynamic-island:focus-task");
    EXPECT_EQ(
        events[0].payload,
        (Json{{"tabId", "t1"}, {"pendingKind", "approval"}, {"pendingId", "ap1"}, {"resumeKind", "none"}}));
    EXPECT_EQ(r.ctrl->Replays(), 1);
    EXPECT_EQ(r.rig.State()["pendingId"], "ap1");
  }
  {
    // The approval was answered meanwhile: the task is stale.
    IslandRunningTab r;
    event::Event approval = IslandEvent(Kind::kApprovalRequest);
    approval.approval.id = "ap1";
    r.rig.Emit("t1", approval);
    r.rig.FileAction("a.json", r.rig.ShownAction("open"));
    r.rig.Poll();
    EXPECT_FALSE(r.rig.State().contains("taskId"));
    EXPECT_EQ(r.rig.Notices(), std::vector<std::string>{"target_unavailable"});
  }
  // A succeeded task after its turn: removed, and the main window hears why.
  IslandRunningTab r;
  event::Event done = IslandEvent(Kind::kTurnDone);
  done.run_outcome = "completed";
  r.rig.Emit("t1", done);
  r.ctrl->SetStatus({});
  r.rig.FileAction("a.json", r.rig.ShownAction("open"));
  r.rig.Poll();
  EXPECT_FALSE(r.rig.State().contains("taskId"));
  EXPECT_EQ(r.rig.State()["state"], "quiet");
  EXPECT_EQ(r.rig.Notices(), std::vector<std::string>{"target_unavailable"});
  EXPECT_TRUE(r.rig.EmittedEvents().empty()) << "a settled task is never focused";
}

TEST(IslandActions, WindowActionsChangeTheSnapshot) {
  const struct {
    std::string name;
    bool awake, expanded;
  } rows[] = {{"wake", true, true}, {"expand", true, true}, {"silence", false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IslandRig rig;
    if (row.name == "silence")
      rig.island().Update([](DynamicIslandSnapshotView& s) { s.awake = s.expanded = true; }, false);
    rig.FileAction("a.json", {{"name", row.name}});
    rig.Poll();
    EXPECT_EQ(rig.State()["awake"], row.awake);
    EXPECT_EQ(rig.State()["expanded"], row.expanded);
  }
  IslandRig rig;
  rig.island().Update([](DynamicIslandSnapshotView& s) { s.awake = s.expanded = true; }, false);
  rig.FileAction("a.json", {{"name", "collapse"}});
  rig.Poll();
  EXPECT_EQ(rig.State()["expanded"], false);
  EXPECT_EQ(rig.State()["awake"], true);
  // Touching an awake, idle island commits, which restarts its silence.
  uint64_t g = rig.Generation();
  rig.FileAction("b.json", {{"name", "touch"}});
  rig.Poll();
  EXPECT_EQ(rig.Generation(), g + 1);

  // With a task shown, a touch does nothing.
  IslandRunningTab r;
  g = r.rig.Generation();
  r.rig.FileAction("a.json", {{"name", "touch"}});
  r.rig.FileAction("b.json", {{"name", "bogus"}});
  r.rig.Poll();
  EXPECT_EQ(r.rig.Generation(), g);
}

TEST(IslandActions, SettingsActionsOpenThePageAndSaveTheSettings) {
  {
    IslandRig rig;
    rig.FileAction("a.json", {{"name", "settings"}});
    rig.Poll();
    auto events = rig.EmittedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "app:open-settings");
    EXPECT_EQ(events[0].payload, (Json{{"page", "dynamic-island"}}));
    EXPECT_EQ(rig.Shows(), 1);
  }
  {
    IslandRig rig;
    rig.FileAction("a.json", {{"name", "disable-auto-snap"}});
    rig.Poll();
    auto s = *rig.island().Settings();
    EXPECT_FALSE(s.auto_snap);
    EXPECT_EQ(s.revision, 2u);
    EXPECT_EQ(ReadDynamicIslandSettings(rig.paths_.settings_path, true).auto_snap, false);
    rig.FileAction("b.json", {{"name", "enable-auto-snap"}});
    rig.Poll();
    EXPECT_TRUE(rig.island().Settings()->auto_snap);
    EXPECT_EQ(rig.island().Settings()->revision, 3u);
  }
  // Disabling saves enabled false at a raised revision and ends the window process.
  fileutil::testing::TempDir records;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, ended = 0;
  IslandRuntimeOptions o;
  o.child_command = std::vector<std::string>{KESTRUNE_ISLAND_CHILD, records.path(), "wait"};
  o.child_started = [&](pid_t) {
    std::lock_guard lock(mu);
    ++started;
    cv.notify_all();
  };
  o.child_ended = [&](pid_t) {
    std::lock_guard lock(mu);
    ++ended;
    cv.notify_all();
  };
  IslandRig rig(std::move(o));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(2), [&] { return started == 1; }))
        << "awaited the child";
  }
  rig.FileAction("a.json", {{"name", "disable"}});
  rig.Poll();
  auto s = *rig.island().Settings();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.revision, 2u);
  EXPECT_EQ(ReadDynamicIslandSettings(rig.paths_.settings_path, true).enabled, false);
  EXPECT_EQ(rig.State()["enabled"], false);
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::minutes(2), [&] { return ended == 1; }))
      << "awaited the child's end";
  EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace kestrune::desktop
