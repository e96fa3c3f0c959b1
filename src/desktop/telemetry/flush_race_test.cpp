// Events of one tab come from several tasks at once (the turn's runner, tool workers,
// sub-agents), while its delayed writes fire from timer tasks and the page reads the
// record: every change must land whole.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/json.h"
#include "desktop/telemetry/flush.h"
#include "desktop/telemetry/test_events.h"
#include "desktop/telemetry/test_flush.h"
#include "fileutil/atomic_write.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop::telemetry {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using fileutil::testing::TempDir;

TEST(TelemetryRace, RecordingFromSeveralTasksAddsUp) {
  fileutil::testing::TempDir dir;
  FakeTimers timers;
  FakeTab tab;
  tab.session_path = dir.Join("s.jsonl");
  auto telemetry = TabTelemetry::Create({.after_func = timers.Factory(), .save = {}, .clock = nullptr});
  constexpr int kTasks = 4, kEvents = 100;
  std::atomic<bool> done = false;
  std::thread reader([&] {
    while (!done) {
      timers.FireAll();
      (void)telemetry->TelemetrySnapshot();
      (void)telemetry->record().LiveReadTelemetrySnapshot();
    }
  });
  std::vector<std::thread> emitters;
  for (int task = 0; task < kTasks; ++task) {
    emitters.emplace_back([&, task] {
      for (int i = 0; i < kEvents; ++i) {
        const std::string id = std::to_string(task) + "/" + std::to_string(i);
        Emit(telemetry, tab, Dispatch(id, "read"));
        Emit(telemetry, tab, Usage(2, 1, Price("USD")));
        Emit(telemetry, tab, Result(id, "read", 3));
        if (task == 0 && i % 10 == 0) {
          Emit(telemetry, tab, TurnStarted());
          Emit(telemetry, tab, TurnDone());
        }
      }
    });
  }
  for (auto& t : emitters) t.join();
  done = true;
  reader.join();
  ASSERT_TRUE(telemetry->FlushTelemetryNow("").ok());

  TabTelemetrySnapshot file = LoadTelemetry(TelemetrySidecarPath(tab.session_path));
  EXPECT_EQ(file.usage.request_count, kTasks * kEvents);
  EXPECT_EQ(file.usage.prompt_tokens, 2 * kTasks * kEvents);
  ASSERT_EQ(file.capability_events.size(), size_t{kTasks * kEvents});
  for (const auto& use : file.capability_events) EXPECT_EQ(use.result_known, true);
  EXPECT_EQ(file.runs.size(), 10u);
  EXPECT_EQ(file.retention.correlations_dropped, 0);
  EXPECT_EQ(file.generation, telemetry->PersistenceState().generation);
}

TEST(TelemetryRace, SystemTimersRaceTheirStop) {
  constexpr int kTimers = 100;
  std::atomic<int> ran = 0, stopped = 0;
  std::vector<std::shared_ptr<TelemetryTimer>> made;
  for (int i = 0; i < kTimers; ++i)
    made.push_back(DefaultTelemetryAfterFunc(std::chrono::milliseconds(i % 2), [&] { ++ran; }));
  for (auto& timer : made) {
    if (timer->Stop()) ++stopped;
  }
  // Every timer either ran or was stopped, never both.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ran + stopped < kTimers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ran + stopped, kTimers);
  for (auto& timer : made) EXPECT_FALSE(timer->Stop());
}

// Two tabs that write the same session's sidecar take turns: no write starts while
// another is under way, and each one finds the file below its own generation.
TEST(SaveStripes, SavesOfOnePathThroughTwoTabsAreSerialised) {
  TempDir dir;
  const std::string session = dir.Join("shared.jsonl");
  std::atomic<int> inside = 0, overlaps = 0, regressions = 0;
  TelemetryWriteFunc write = [&](const std::string& path, std::string_view data, mode_t mode) {
    if (inside.fetch_add(1) > 0) ++overlaps;
    const uint64_t before = LoadTelemetry(path).generation;
    std::this_thread::sleep_for(1ms);
    if (ParseJson(data)->at("generation").get<uint64_t>() <= before) ++regressions;
    Error err = fileutil::AtomicWriteFile(path, data, mode);
    inside.fetch_sub(1);
    return err;
  };
  TelemetrySaveFunc save = [&](const std::string& path, const TabTelemetrySnapshot& s) {
    return SaveTelemetryWithWriter(path, write, s);
  };
  FakeTimers timers;
  FakeTab tab;
  tab.session_path = session;
  auto run = [&](std::shared_ptr<TabTelemetry> t) {
    for (int i = 0; i < 20; ++i) {
      Emit(t, tab, Usage(1, 1));
      // Refusals are expected here; they only move the tab past the other's writes.
      (void)t->FlushTelemetryNow("");
    }
  };
  auto a = TabTelemetry::Create({.after_func = timers.Factory(), .save = save, .clock = nullptr});
  auto b = TabTelemetry::Create({.after_func = timers.Factory(), .save = save, .clock = nullptr});
  std::thread ta(run, a), tb(run, b);
  ta.join();
  tb.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(regressions, 0);
  EXPECT_EQ(LoadTelemetryWithStatus(TelemetrySidecarPath(session)).status, LoadStatus::kRead);
}

}  // namespace
}  // namespace kestrune::desktop::telemetry
