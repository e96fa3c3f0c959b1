// Retry owners over real sidecar files and real session leases, with the tab owners
// composed as the App composes them, no App; the disk fails through the records' save
// function and timers fire when the test says so. The owners through the App's own
// shutdown are tried on the App (telemetry_retry_shutdown_test.cpp).
#include "desktop/tabs/telemetry_retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/hash.h"
#include "desktop/core/state_test_util.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controller_sink.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/telemetry_retry_test_util.h"
#include "desktop/telemetry/sidecar.h"
#include "desktop/telemetry/test_events.h"
#include "desktop/telemetry/test_flush.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

using std::chrono::milliseconds;

class TelemetryRetry : public testing::TelemetryRetryOver<testing::TabOwners> {};

TEST(TelemetryRetryBackoff, DoublesFromOneSecondUpToAMinute) {
  const std::vector<std::pair<int, milliseconds>> cases = {
      {0, milliseconds(1000)},  {1, milliseconds(2000)},  {4, milliseconds(16000)},
      {5, milliseconds(32000)}, {6, milliseconds(60000)}, {40, milliseconds(60000)}};
  for (auto [attempt, pause] : cases) EXPECT_EQ(TelemetryRetryBackoff(attempt), pause) << attempt;
}

TEST_F(TelemetryRetry, AnOwnerRetriesWithBackoffUntilAWriteGoesThroughThenLetsTheSessionGo) {
  const std::string session = Session();
  auto tab = DirtyTab("tab_a", session);
  auto owner = SplitAfterFailure(tab, session);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->id, "telemetry_retry_" + Sha256Hex(session).substr(0, 16));
  EXPECT_EQ(tab->session_lease, nullptr);
  EXPECT_FALSE(LeaseFree(session)) << "the owner holds the writer lease";
  EXPECT_FALSE(tab->telemetry->PersistenceState().dirty) << "the tab gave its record up";

  std::vector<milliseconds> pauses;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(timers_.Pending().size(), 1u);
    pauses.push_back(timers_.Pending().front());
    timers_.FireAll();
  }
  EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                               milliseconds(8000), milliseconds(16000), milliseconds(32000),
                                               milliseconds(60000), milliseconds(60000)}));
  EXPECT_FALSE(std::filesystem::exists(TelemetrySidecarPath(session)));

  disk_failing_ = false;
  timers_.FireAll();
  auto saved = telemetry::LoadTelemetryWithStatus(TelemetrySidecarPath(session));
  EXPECT_EQ(saved.status, telemetry::LoadStatus::kRead);
  EXPECT_EQ(saved.snapshot.runs.size(), 1u);
  EXPECT_EQ(app_.tab_runtimes().telemetry_retries().TelemetryRetryOwner(session), nullptr);
  EXPECT_TRUE(LeaseFree(session));
}

TEST_F(TelemetryRetry, OfTwoTabsOfOneSessionTheHigherGenerationOwnsItAndTheLeaseIsPassedOn) {
  for (bool higher_first : {false, true}) {
    SCOPED_TRACE(higher_first);
    disk_failing_ = true;
    const std::string session = Session(higher_first ? "b.jsonl" : "a.jsonl");
    auto low = DirtyTab("tab_low", session, 1);    // holds the lease
    auto high = DirtyTab("tab_high", session, 3);  // the lease was taken
    ASSERT_EQ(high->session_lease, nullptr);
    const uint64_t high_generation = high->telemetry->PersistenceState().generation;
    if (higher_first) SplitAfterFailure(high, session);
    SplitAfterFailure(low, session);
    if (!higher_first) SplitAfterFailure(high, session);
    auto owner = app_.tab_runtimes().telemetry_retries().TelemetryRetryOwner(session);
    ASSERT_NE(owner, nullptr);
    EXPECT_GT(owner->telemetry->PersistenceState().generation, high_generation);
    EXPECT_NE(owner->session_lease, nullptr) << "the loser's lease went to the owner";
    disk_failing_ = false;
    timers_.FireAll();
    EXPECT_EQ(telemetry::LoadTelemetryWithStatus(TelemetrySidecarPath(session)).snapshot.runs.size(), 3u);
    EXPECT_TRUE(LeaseFree(session));
  }
}

TEST_F(TelemetryRetry, ADeletionWaitsForTheOwnersRunningWriteAndHoldsItBack) {
  const std::string session = Session();
  auto owner = SplitAfterFailure(DirtyTab("tab_a", session), session);
  ASSERT_NE(owner, nullptr);
  std::promise<void> writing, go_on;
  std::shared_future<void> release = go_on.get_future().share();
  hold_ = [&, once = std::make_shared<std::once_flag>()](const std::string&) {
    std::call_once(*once, [&] {
      writing.set_value();
      release.wait();
    });
  };
  std::thread retry([&] { timers_.FireAll(); });
  ASSERT_EQ(writing.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto paused = std::async(std::launch::async, [&] {
    return app_.tab_runtimes().telemetry_retries().PauseTelemetryRetryOwnerDeletion(session);
  });
  EXPECT_EQ(paused.wait_for(milliseconds(50)), std::future_status::timeout) << "did not wait for the write";
  go_on.set_value();
  retry.join();
  ASSERT_EQ(paused.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto txn = paused.get();
  EXPECT_EQ(app_.tab_runtimes().telemetry_retries().TelemetryRetryOwner(session), nullptr);
  EXPECT_TRUE(timers_.Pending().empty()) << "a paused owner writes nothing";
  txn.Finish(false);
  EXPECT_EQ(app_.tab_runtimes().telemetry_retries().TelemetryRetryOwner(session), nullptr);
  EXPECT_TRUE(LeaseFree(session));
}

// How the deletions of a session end decides whether its owner comes back.
TEST_F(TelemetryRetry, TheDeletionsOutcomeDropsOrRestoresTheOwner) {
  struct Case {
    const char* name;
    std::vector<bool> restores;  // one deletion each, finished in this order
    bool back;
  };
  const std::vector<Case> cases = {
      {"failed move, session still there", {true}, true},
      {"failed move, session gone", {false}, false},
      {"overlapping, first fails, second succeeds", {true, false}, false},
      {"overlapping, both fail", {true, true}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = Session("d" + std::to_string(n++) + ".jsonl");
    auto owner = SplitAfterFailure(DirtyTab("tab_a", session), session);
    ASSERT_NE(owner, nullptr);
    std::vector<TelemetryRetries::TelemetryRetryDeletionTxn> txns;
    for (size_t i = 0; i < c.restores.size(); ++i)
      txns.push_back(app_.tab_runtimes().telemetry_retries().PauseTelemetryRetryOwnerDeletion(session));
    for (size_t i = 0; i < c.restores.size(); ++i) txns[i].Finish(c.restores[i]);
    EXPECT_EQ(app_.tab_runtimes().telemetry_retries().TelemetryRetryOwner(session) != nullptr, c.back);
    EXPECT_EQ(LeaseFree(session), !c.back);
    if (c.back) {
      disk_failing_ = false;
      timers_.FireAll();
      EXPECT_EQ(app_.tab_runtimes().telemetry_retries().TelemetryRetryOwner(session), nullptr)
          << "its retries resumed";
      EXPECT_TRUE(LeaseFree(session));
      disk_failing_ = true;
    }
  }
}

// Deletions from several threads while the owner keeps retrying: however they
// overlap, one success drops the owner and its lease, and all failing keep it.
TEST_F(TelemetryRetry, ConcurrentDeletionsBesideRetriesDecideOnce) {
  for (bool one_succeeds : {false, true}) {
    SCOPED_TRACE(one_succeeds);
    const std::string session = Session(one_succeeds ? "succeeds.jsonl" : "fails.jsonl");
    ASSERT_NE(SplitAfterFailure(DirtyTab("tab_a", session), session), nullptr);
    std::atomic<bool> stop{false};
    std::thread retries([&] {
      for (int i = 0; i < 2000 && !stop; ++i) {
        timers_.FireAll();
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> deletions;
    for (int i = 0; i < 4; ++i) {
      deletions.emplace_back([&, i] {
        auto txn = app_.tab_runtimes().telemetry_retries().PauseTelemetryRetryOwnerDeletion(session);
        txn.Finish(!(one_succeeds && i == 2));
      });
    }
    for (std::thread& t : deletions) t.join();
    stop = true;
    retries.join();
    EXPECT_EQ(app_.tab_runtimes().telemetry_retries().TelemetryRetryOwner(session) == nullptr, one_succeeds);
    EXPECT_EQ(LeaseFree(session), one_succeeds);
  }
}

TEST_F(TelemetryRetry, ATabOpeningTheSessionTakesTheRecordAndTheLeaseBack) {
  const std::string session = Session();
  ASSERT_NE(SplitAfterFailure(DirtyTab("tab_a", session, 2), session), nullptr);
  auto opening = std::make_shared<WorkspaceTab>();
  opening->id = "tab_b";
  EXPECT_FALSE(
      app_.tab_runtimes().telemetry_retries().TakeBackTelemetryRetryOwner(opening, Session("other.jsonl")));
  ASSERT_TRUE(app_.tab_runtimes().telemetry_retries().TakeBackTelemetryRetryOwner(opening, session));
  EXPECT_EQ(app_.tab_runtimes().telemetry_retries().TelemetryRetryOwner(session), nullptr);
  ASSERT_NE(opening->session_lease, nullptr);
  EXPECT_TRUE(app_.controllers().builds().EnsureSessionLease(opening, session).ok())
      << "the tab holds the lease already";
  ASSERT_NE(opening->telemetry, nullptr);
  EXPECT_EQ(opening->telemetry->TelemetrySnapshot().runs.size(), 2u);
  EXPECT_TRUE(opening->telemetry->PersistenceState().dirty);
  app_.controllers().sink().BeginTabTelemetryFor(opening, session, true);  // the build binding the session
  EXPECT_EQ(opening->telemetry->TelemetrySnapshot().runs.size(), 2u) << "reloaded from the older sidecar";

  disk_failing_ = false;
  ASSERT_TRUE(opening->telemetry->FlushTelemetryNow("").ok());
  EXPECT_EQ(telemetry::LoadTelemetryWithStatus(TelemetrySidecarPath(session)).snapshot.runs.size(), 2u);
}

}  // namespace
}  // namespace kestrune::desktop
