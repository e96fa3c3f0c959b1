/*
 * Drives a tab's telemetry persistence through a real temporary directory, a hand-advanced clock
 * and hand-fired timers, then checks both the state in memory and the sidecar read back from disk.
 * Most tests emit events, which arm a delayed flush or, at a turn's end, save at once, and then
 * fire the timers. Save hooks stand in for the disk write where a refusal, an error or a blocked
 * save is needed. The later tests move a record between sessions, begin and shut down a tab's
 * record, join recovery errors and run the system timer.
 */
#include "desktop/telemetry/flush.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/context.h"
#include "base/log.h"
#include "desktop/telemetry/test_events.h"
#include "desktop/telemetry/test_flush.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop::telemetry {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using fileutil::testing::Exists;
using fileutil::testing::TempDir;

class FlushTest : public ::testing::Test {
 protected:
  FlushTest() {
    tab.session_path = SessionPath("s");
    telemetry =
        TabTelemetry::Create({.after_func = timers.Factory(), .save = CountingSave(), .clock = &clock});
  }

  std::string SessionPath(const std::string& name) const { return dir.Join(name + ".jsonl"); }
  std::string Sidecar(const std::string& name) const { return TelemetrySidecarPath(SessionPath(name)); }

  // The real save, counted.
  TelemetrySaveFunc CountingSave() {
    // A refused or failed save raises saves alone, so the two counters tell an attempt from a file
    // that really changed.
    return [this](const std::string& path, const TabTelemetrySnapshot& s) {
      ++saves;
      TelemetrySaveResult r = DefaultTelemetrySave(path, s);
      if (r.written) ++writes;
      return r;
    };
  }

  // The clock moves only after the event is in, so the first event is stamped at the start time
  // and each later one 50 ms after the one before.
  void EmitAndTick(const event::Event& ev) {
    Emit(telemetry, tab, ev);
    clock.Advance(50ms);
  }

  TempDir dir;
  FakeClock clock;
  FakeTimers timers;
  FakeTab tab;
  std::atomic<int> saves = 0, writes = 0;
  // Declared last and so released first in teardown, while the clock, the timers and the counters
  // it refers to still exist.
  std::shared_ptr<TabTelemetry> telemetry;
};

TEST_F(FlushTest, TenUsageEventsGiveOneWriteASecondAfterTheFirst) {
  // The later events find a flush already armed and add no second timer, so one delay is pending
  // after all ten.
  for (int i = 0; i < 10; ++i) EmitAndTick(Usage(10, 1, Price("USD")));
  EXPECT_EQ(timers.Pending(), std::vector{kTelemetryFlushDelay});
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(telemetry->PersistenceState().dirty);

  timers.FireAll();
  EXPECT_EQ(writes, 1);
  TabTelemetrySnapshot file = LoadTelemetry(Sidecar("s"));
  EXPECT_EQ(file.usage.request_count, 10);
  // Each usage event raises the generation by one, and the single write carries the last value.
  EXPECT_EQ(file.generation, 10u);
  EXPECT_FALSE(telemetry->PersistenceState().dirty);
  EXPECT_TRUE(timers.Pending().empty());
  EXPECT_EQ(telemetry->PersistenceState().path, Sidecar("s"));
}

TEST_F(FlushTest, ATurnsEndIsWrittenBeforeEmitReturnsAndCancelsTheArmedFlush) {
  EmitAndTick(TurnStarted());
  EmitAndTick(Usage(10, 1, Price("USD")));
  ASSERT_EQ(timers.Pending().size(), 1u);
  EmitAndTick(TurnDone());
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(timers.Pending().empty());
  TabTelemetrySnapshot file = LoadTelemetry(Sidecar("s"));
  ASSERT_EQ(file.runs.size(), 1u);
  // The turn starts at 0 ms, the usage comes at 50 and the end at 100, hence 100.
  EXPECT_EQ(file.runs[0].duration_ms, 100);
  EXPECT_EQ(file.runs[0].model, "model-a");
  // The save at the turn's end cancelled the armed flush, so firing finds nothing and the save
  // count stays at 1.
  timers.FireAll();
  EXPECT_EQ(saves, 1);
}

TEST_F(FlushTest, AFileOfTheSameGenerationMovesTheTabPastIt) {
  TabTelemetrySnapshot on_disk;
  on_disk.generation = 7;
  // The file stands at 7 and the tab is restored to 6, so the next change brings the tab level
  // with the file without outranking it.
  ASSERT_TRUE(DefaultTelemetrySave(Sidecar("s"), on_disk).written);
  TabTelemetrySnapshot restored;
  restored.generation = 6;
  ASSERT_TRUE(RestoreTabTelemetry(telemetry.get(), restored));
  EmitAndTick(Usage(1, 1));  // generation 7
  timers.FireAll();
  // The save at 7 is refused because the file already has that generation. The flush then lifts
  // the tab to 8 and arms another timer, and only that second firing writes.
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(telemetry->PersistenceState().generation, 8u);
  EXPECT_EQ(timers.Pending().size(), 1u);
  timers.FireAll();
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(LoadTelemetry(Sidecar("s")).generation, 8u);
  EXPECT_FALSE(telemetry->PersistenceState().dirty);
}

TEST_F(FlushTest, ThreeRefusalsInARowGiveUp) {
  telemetry->SetSaveHook([&](const std::string&, const TabTelemetrySnapshot&) {
    ++saves;
    return TelemetrySaveResult{};  // refused, and the file's generation never outranked
  });
  EmitAndTick(Usage(1, 1));
  // The empty argument leaves the flush on the path taken from the tab when the event was emitted.
  Error err = telemetry->FlushTelemetryNow("");
  EXPECT_EQ(err.Text(), "telemetry generation could not advance");
  // One explicit flush makes three attempts before it reports the error.
  EXPECT_EQ(saves, 3);
  EXPECT_TRUE(telemetry->PersistenceState().dirty);
  // Giving up must not lose the change: the record stays dirty with a timer armed for another try.
  // The in-flight count has to fall back to 0 on this way out too, since retiring waits for
  // flushes in flight.
  EXPECT_EQ(timers.Pending().size(), 1u);
  EXPECT_EQ(telemetry->PersistenceState().in_flight, 0);
}

TEST_F(FlushTest, AFailingSaveStaysDirtyAndTriesAgainASecondLater) {
  std::atomic<bool> fail = true;
  // The hook reads fail by reference, so the same hook first reports an error and later, once the
  // flag is cleared, does the real save.
  telemetry->SetSaveHook([&](const std::string& path, const TabTelemetrySnapshot& s) {
    ++saves;
    if (fail) {
      TelemetrySaveResult r;
      r.err = Error::New("disk full");
      return r;
    }
    return DefaultTelemetrySave(path, s);
  });
  EmitAndTick(TurnStarted());
  EmitAndTick(TurnDone());  // the error does not reach the producer
  EXPECT_EQ(saves, 1);
  EXPECT_TRUE(telemetry->PersistenceState().dirty);
  EXPECT_EQ(timers.Pending(), std::vector{kTelemetryFlushDelay});
  timers.FireAll();
  // The timer's own save fails as well, and again leaves exactly one timer armed.
  EXPECT_EQ(saves, 2);
  EXPECT_EQ(timers.Pending().size(), 1u);
  // An explicit flush hands the error to its caller, whereas the failures under Emit and the timer
  // showed only in the dirty state.
  EXPECT_EQ(telemetry->FlushTelemetryNow("").Text(), "disk full");
  fail = false;
  timers.FireAll();
  EXPECT_FALSE(telemetry->PersistenceState().dirty);
  // The run finished before the first failure, and it is still in memory for the save that finally
  // succeeds.
  EXPECT_EQ(LoadTelemetry(Sidecar("s")).runs.size(), 1u);
}

TEST_F(FlushTest, ARecordTooLargeToWriteStaysDirty) {
  TabTelemetrySnapshot huge;
  // The source name alone is as long as the write limit, so the JSON around it takes the payload
  // over.
  huge.usage.sources[std::string(kMaxSidecarWriteBytes, 's')] = {};
  telemetry->Restore(huge);
  EmitAndTick(TurnStarted());
  EmitAndTick(TurnDone());
  // The size is refused before a file appears, and the record is treated as after any failed save:
  // dirty, with a retry armed.
  EXPECT_FALSE(Exists(Sidecar("s")));
  EXPECT_TRUE(telemetry->PersistenceState().dirty);
  EXPECT_EQ(timers.Pending().size(), 1u);
  EXPECT_TRUE(telemetry->FlushTelemetryNow("").Text().starts_with("telemetry payload "));
}

TEST_F(FlushTest, RetiringWaitsForAFlushInFlight) {
  // The hook sets entered, and a promise can be set only once, so this test must cause exactly one
  // save. The waits are bounded at 60 seconds so that a broken flush fails the test instead of
  // hanging it.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  telemetry->SetSaveHook([&](const std::string& path, const TabTelemetrySnapshot& s) {
    entered.set_value();
    released.wait_for(60s);
    return DefaultTelemetrySave(path, s);
  });
  EmitAndTick(Usage(1, 1));
  auto flushing = std::async(std::launch::async, [&] { return telemetry->FlushTelemetryNow(""); });
  // Retiring may start only once the save has been entered; otherwise it could run first and find
  // nothing to wait for.
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
  auto retiring = std::async(std::launch::async, [&] { telemetry->RetireTelemetryPersistence(); });
  // A timeout is the wanted result: retiring has not returned while the save is held. A slowly
  // started thread cannot make this check fail.
  EXPECT_EQ(retiring.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(retiring.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(flushing.get().ok());
  EXPECT_EQ(LoadTelemetry(Sidecar("s")).usage.request_count, 1);
  TabTelemetry::PersistState state = telemetry->PersistenceState();
  EXPECT_FALSE(state.dirty);
  // A retired record has no path and no timer, though the flush it waited for reached the disk.
  EXPECT_EQ(state.path, "");
  EXPECT_FALSE(state.flush_scheduled);
}

TEST_F(FlushTest, HooksHearOfWritesThatLeftTheRecordClean) {
  std::vector<std::pair<std::string, uint64_t>> heard;
  telemetry->SetFlushCompleteHook(
      [&](const std::string& p, uint64_t g) { heard.emplace_back("complete " + p, g); });
  telemetry->SetPersistedHook(
      [&](const std::string& p, uint64_t g) { heard.emplace_back("persisted " + p, g); });
  EmitAndTick(TurnStarted());
  EmitAndTick(TurnDone());
  ASSERT_EQ(heard.size(), 2u);
  // The two events of the turn take the generation from 0 to 2, and both hooks get that number,
  // the completion hook before the persisted one.
  EXPECT_EQ(heard[0], std::pair("complete " + Sidecar("s"), uint64_t{2}));
  EXPECT_EQ(heard[1], std::pair("persisted " + Sidecar("s"), uint64_t{2}));
  // Retiring clears the path as well as the hooks; the next Emit takes the path from the tab
  // again, which is why the second turn is written.
  telemetry->RetireTelemetryPersistence();
  EmitAndTick(TurnStarted());
  EmitAndTick(TurnDone());
  EXPECT_EQ(heard.size(), 2u);  // retiring unset them
  EXPECT_EQ(writes, 2);         // a later change with a path persists again
}

// Each move starts from a record of three requests at generation 4 whose session "a"
// holds the first two (generation 3), with the third waiting for the armed flush.
TEST(RecordMoves, WhereTheRecordGoes) {
  // Each row is one move with the state expected after it. A move that writes to a session raises
  // the generation from 4 to 5, one that ends without a session keeps 4 and has no path, and a
  // restore takes the loaded 40. The refused retarget changes nothing, so it alone stays dirty on
  // "a".
  struct Case {
    std::string name;
    std::function<Error(TabTelemetry&, const std::string& dir)> move;
    std::string error;
    int64_t requests;
    std::string target;  // the session written to and persisted to afterwards
    uint64_t generation;
    bool dirty = false;
  } cases[] = {
      {"reset", [](TabTelemetry& t, auto&) { return t.ResetTelemetry(), Error(); }, "", 0, "", 4},
      {"reset for a session",
       [](TabTelemetry& t, auto& d) { return t.ResetTelemetryForPath(d + "/b.jsonl"); }, "", 0, "b", 5},
      {"reset for no session", [](TabTelemetry& t, auto&) { return t.ResetTelemetryForPath(" "); }, "", 0, "",
       4},
      {"retarget", [](TabTelemetry& t, auto& d) { return t.RetargetTelemetryForPath(d + "/b.jsonl"); }, "", 3,
       "b", 5},
      {"retarget to no session", [](TabTelemetry& t, auto&) { return t.RetargetTelemetryForPath(""); },
       "telemetry session path is required", 3, "a", 4, true},
      {"rollback", [](TabTelemetry& t, auto& d) { return RollbackRecoveryTelemetry(&t, d + "/c.jsonl"); }, "",
       3, "c", 5},
      {"rollback without an original",
       [](TabTelemetry& t, auto&) { return RollbackRecoveryTelemetry(&t, ""); }, "", 0, "", 4},
      {"restore",
       [](TabTelemetry& t, auto&) {
         TabTelemetrySnapshot loaded;
         loaded.version = 2;
         loaded.generation = 40;
         loaded.usage.request_count = 5;
         return t.Restore(loaded), Error();
       },
       "", 5, "", 40},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeTimers timers;
    FakeTab tab;
    tab.session_path = dir.Join("a.jsonl");
    // Spelled out by hand, so the comparison below also pins the suffix that a session path gets.
    auto sidecar = [&](const std::string& name) { return dir.Join(name + ".jsonl.telemetry.json"); };
    auto t = TabTelemetry::Create({.after_func = timers.Factory(), .save = {}, .clock = nullptr});
    // This reset brings the generation to 1, the two usages to 3, which the flush writes, and the
    // third usage to 4.
    ASSERT_TRUE(t->ResetTelemetryForPath(tab.session_path).ok());
    Emit(t, tab, Usage(1, 1));
    Emit(t, tab, Usage(1, 1));
    ASSERT_TRUE(t->FlushTelemetryNow("").ok());
    Emit(t, tab, Usage(1, 1));
    ASSERT_EQ(timers.Pending().size(), 1u);

    EXPECT_EQ(c.move(*t, dir.path()).Text(), c.error) << c.name;
    TabTelemetrySnapshot now = t->TelemetrySnapshot();
    EXPECT_EQ(now.usage.request_count, c.requests) << c.name;
    EXPECT_EQ(now.generation, c.generation) << c.name;
    TabTelemetry::PersistState state = t->PersistenceState();
    EXPECT_EQ(state.path, c.target.empty() ? "" : sidecar(c.target)) << c.name;
    EXPECT_EQ(state.dirty, c.dirty) << c.name;
    // A timer is armed exactly when the record is dirty; a move that settles the record must also
    // cancel the flush that was waiting.
    EXPECT_EQ(timers.Pending().size(), c.dirty ? 1u : 0u) << c.name;
    // Whatever the move, the file of "a" keeps its two requests at generation 3: the third,
    // unsaved request must not be written there on the way out.
    TabTelemetrySnapshot a = LoadTelemetry(sidecar("a"));
    EXPECT_EQ(a.generation, 3u) << c.name;
    EXPECT_EQ(a.usage.request_count, 2) << c.name;
    if (!c.target.empty() && c.target != "a") {
      TabTelemetrySnapshot moved = LoadTelemetry(sidecar(c.target));
      EXPECT_EQ(moved.generation, c.generation) << c.name;
      EXPECT_EQ(moved.usage.request_count, c.requests) << c.name;
    }
    if (c.name == "restore") {
      EXPECT_TRUE(now.history_unknown);
      // The next change takes its path from the controller again.
      Emit(t, tab, Usage(1, 1));
      // Restoring left the path empty, so this change has to find it anew from the tab.
      EXPECT_EQ(t->PersistenceState().path, sidecar("a"));
    }
  }
}

TEST(TabTelemetryLifecycle, HowARecordBeginsAndEnds) {
  TempDir dir;
  FakeTimers timers;
  std::vector<std::string> warnings;
  log::SetOutput([&](std::string_view r) { warnings.emplace_back(r); });
  auto make = [&](TelemetrySaveFunc save = {}) {
    return TabTelemetry::Create({.after_func = timers.Factory(), .save = std::move(save), .clock = nullptr});
  };
  const std::string saved = dir.Join("saved.jsonl");
  TabTelemetrySnapshot on_disk;
  on_disk.generation = 9;
  on_disk.usage.request_count = 4;
  ASSERT_TRUE(DefaultTelemetrySave(TelemetrySidecarPath(saved), on_disk).written);

  auto restored = make();
  // With the flag true and a sidecar present, the record is loaded along with its generation.
  BeginTabTelemetry(*restored, saved, true, "tab_1");
  EXPECT_EQ(restored->TelemetrySnapshot().usage.request_count, 4);
  EXPECT_EQ(restored->TelemetrySnapshot().generation, 9u);

  auto resumed = make();
  // The flag is true again, but there is no sidecar: earlier use can't be known, so the record is
  // marked and no file is made.
  BeginTabTelemetry(*resumed, dir.Join("old.jsonl"), true, "tab_2");
  EXPECT_TRUE(resumed->TelemetrySnapshot().history_unknown);
  EXPECT_FALSE(Exists(TelemetrySidecarPath(dir.Join("old.jsonl"))));

  auto fresh = make();
  // With the flag false the history is known to be empty, and the record is written at once at
  // generation 1.
  BeginTabTelemetry(*fresh, dir.Join("new.jsonl"), false, "tab_3");
  TabTelemetrySnapshot written = LoadTelemetry(TelemetrySidecarPath(dir.Join("new.jsonl")));
  EXPECT_EQ(written.generation, 1u);
  EXPECT_FALSE(written.history_unknown);

  // This save fails both at the beginning and at shutdown, which accounts for the two warnings
  // expected below.
  auto failing = make([](const std::string&, const TabTelemetrySnapshot&) {
    TelemetrySaveResult r;
    r.err = Error::New("disk full");
    return r;
  });
  BeginTabTelemetry(*failing, dir.Join("lost.jsonl"), false, "tab_4");
  ShutdownTabTelemetry(*failing, "tab_4");
  // The sink refers to the local vector, so it is unset before the next ASSERT can leave the
  // function.
  log::SetOutput(nullptr);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("msg=\"desktop: initialize telemetry lineage\" tab=tab_4 reason=write_failed"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("msg=\"desktop: shutdown telemetry flush failed\" tab=tab_4 err=\"disk full\""),
            std::string::npos)
      << warnings[1];
  // Shutdown ends persistence even when its last flush failed, leaving nothing dirty and no timer
  // that could fire afterwards.
  EXPECT_FALSE(failing->PersistenceState().dirty);
  EXPECT_TRUE(timers.Pending().empty());

  // Shutting down writes what is unsaved.
  FakeTab tab;
  tab.session_path = saved;
  Emit(restored, tab, Usage(1, 1));
  ShutdownTabTelemetry(*restored, "tab_1");
  // Four requests came from the file and one was emitted since.
  EXPECT_EQ(LoadTelemetry(TelemetrySidecarPath(saved)).usage.request_count, 5);
  EXPECT_EQ(restored->PersistenceState().path, "");
}

TEST(RecoveryOwnershipError, JoinsTheStepAndItsRollback) {
  const Error step = Error::New("rebind failed"), rollback = Error::New("disk full");
  EXPECT_TRUE(RecoveryOwnershipError({}, {}).ok());
  EXPECT_EQ(RecoveryOwnershipError(step, {}).Text(), "rebind failed");
  // Only the rollback's error gets a prefix; the step's own text stays as it was.
  EXPECT_EQ(RecoveryOwnershipError({}, rollback).Text(), "restore original telemetry ownership: disk full");
  Error both = RecoveryOwnershipError(step, rollback);
  EXPECT_EQ(both.Text(), "rebind failed\nrestore original telemetry ownership: disk full");
  // Joining and prefixing keep the identity of both errors, so a caller can still test for either.
  EXPECT_TRUE(both.Is(step));
  EXPECT_TRUE(both.Is(rollback));
  // Without telemetry there is nothing to roll back, which counts as success, while a restore
  // reports that it did not happen.
  EXPECT_TRUE(RollbackRecoveryTelemetry(nullptr, "/x.jsonl").ok());
  EXPECT_FALSE(RestoreTabTelemetry(nullptr, {}));
}

TEST(TelemetryTimers, TheSystemTimerFiresOnceUnlessStopped) {
  std::promise<void> fired;
  auto timer = DefaultTelemetryAfterFunc(1ms, [&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(60s), std::future_status::ready);
  // The callback was claimed before it ran, so a late Stop can no longer hold it back.
  EXPECT_FALSE(timer->Stop());

  std::atomic<bool> ran = false;
  // The delay is long enough for Stop to come first, and only the Stop that changed the state
  // returns true.
  auto stopped = DefaultTelemetryAfterFunc(10s, [&] { ran = true; });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kestrune::desktop::telemetry
