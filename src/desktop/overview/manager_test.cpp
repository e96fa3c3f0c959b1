// The overview manager with a scan the test holds and releases and an emitter that
// records: slots and keys, stale entries and their refresh, both invalidations,
// progress and completion events, failures and shutdown.
#include "desktop/overview/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "desktop/overview/manager_test_util.h"

namespace kestrune::desktop::overview {
namespace {

using testing::EmittedEvent;
using testing::ManagerFixture;
using namespace std::chrono_literals;

class Manager : public ManagerFixture {};

// Changes one input of the key at a time against a base of roots /a and /b. The list "/a", "",
// "/b", "/a" must reduce to that same pair, since the key takes distinct, non-empty identities in
// byte order.
TEST_F(Manager, KeysFollowTheRootSetTheZoneAndTheDateOnly) {
  auto env = [](std::vector<std::string> ids, std::string date = "2026-12-19", std::string tz = "tz") {
    SettingsOverviewEnvironment e;
    for (auto& id : ids) e.roots.push_back({id, id, {}});
    e.civil_date = std::move(date);
    e.timezone_id = std::move(tz);
    return e;
  };
  const auto base = NewSettingsOverviewCacheKey(Request(), env({"/a", "/b"}));
  struct Case {
    const char* what;
    NormalizedSettingsOverviewRequest request;
    SettingsOverviewEnvironment env;
    bool same;
  } cases[] = {
      {"roots in another order", Request(), env({"/b", "/a"}), true},
      {"duplicates and empty identities", Request(), env({"/a", "", "/b", "/a"}), true},
      {"a forced request", Request("30d", true), env({"/a", "/b"}), true},
      {"another date", Request(), env({"/a", "/b"}, "2026-12-20"), false},
      {"another zone", Request(), env({"/a", "/b"}, "2026-12-19", "tz2"), false},
      {"another root", Request(), env({"/a", "/c"}), false},
      {"a root less", Request(), env({"/a"}), false},
      {"another range", Request("90d"), env({"/a", "/b"}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NewSettingsOverviewCacheKey(c.request, c.env) == base, c.same) << c.what;
  // The length prefixes keep two roots apart from one that joins their names.
  EXPECT_NE(NewSettingsOverviewCacheKey(Request(), env({"/ab"})),
            NewSettingsOverviewCacheKey(Request(), env({"/a", "b"})));
}

TEST_F(Manager, AFirstRequestWaitsForTheScanAndTheNextIsServedFromMemory) {
  Make();
  latch_.Open();
  auto first = m_->Get(Context::Background(), Request());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->cache_hit);
  EXPECT_FALSE(first->refreshing);
  EXPECT_EQ(first->request_key, "ov1:30d:day:all");
  EXPECT_EQ(first->generation, 1u);
  // The value's own time is kept here; the completion time steps in when that time is 0, as a
  // later test checks.
  EXPECT_EQ(first->generated_at, 1000);
  auto second = m_->Get(Context::Background(), Request());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->cache_hit);
  EXPECT_FALSE(second->refreshing);
  // The count stays at 1, so the second answer started no scan, not even in the background.
  EXPECT_EQ(latch_.Started(), 1);
}

TEST_F(Manager, RequestsDifferingInForceShareOneSlotAndOneJob) {
  Make();
  auto plain = GetAsync(Request("30d", false));
  // The plain request's scan must be running before the forced one arrives, so that there is a job
  // to join.
  latch_.AwaitStarted(1);
  auto forced = GetAsync(Request("30d", true));
  // Both callers have to be waiting before the scan is let go. A forced request that came after
  // completion would start a second scan and break the count of 1 below.
  AwaitWaiting(2);
  latch_.Release();
  AwaitReady(plain);
  AwaitReady(forced);
  auto a = plain.get(), b = forced.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->generation, b->generation);
  EXPECT_EQ(latch_.Started(), 1) << "the forced request joined the running job";
  // A forced request with an entry waits for a fresh scan of its own.
  auto again = GetAsync(Request("30d", true));
  latch_.AwaitStarted(2);
  latch_.Release();
  AwaitReady(again);
  ASSERT_TRUE(again.get());
}

TEST_F(Manager, AStaleEntryIsServedAtOnceWhileExactlyOneRefreshRuns) {
  Make();
  // One Release lets one scan through, even when it comes before the scan starts. The refresh
  // further down therefore stays held until the next Release.
  latch_.Release();
  ASSERT_TRUE(m_->Get(Context::Background(), Request()));
  m_->SoftInvalidate();
  auto stale = m_->Get(Context::Background(), Request());
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->cache_hit);
  EXPECT_TRUE(stale->refreshing);
  // The view reports the current generation, raised from 1 to 2 by the soft invalidation, although
  // its data was computed under generation 1.
  EXPECT_EQ(stale->generation, 2u);
  // With the refresh held inside its scan, the next request is certain to find it running and must
  // not start another.
  latch_.AwaitStarted(2);
  auto again = m_->Get(Context::Background(), Request());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->refreshing);
  latch_.Release();
  // The first job's events may come after the refresh's: they follow its answer.
  auto updated = AwaitEvents(kSettingsOverviewUpdatedEvent, 2);
  // A set compares the two events without regard to their order.
  std::set<std::pair<int, bool>> seen;
  for (const auto& e : updated)
    seen.insert({e.payload["generation"].get<int>(), e.payload["refreshing"].get<bool>()});
  EXPECT_EQ(seen, (std::set<std::pair<int, bool>>{{1, false}, {2, false}}));
  auto fresh = m_->Get(Context::Background(), Request());
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->refreshing);
  EXPECT_EQ(latch_.Started(), 2) << "one refresh for both stale answers";
}

TEST_F(Manager, ASoftInvalidationDuringAFirstComputationGivesItsResultRefreshing) {
  Make();
  auto waiting = GetAsync(Request());
  latch_.AwaitStarted(1);
  // Two invalidations take the generation from 1 to 3 while the job of generation 1 scans on. Its
  // result is kept as a stale entry, and the one refresh that follows belongs to 3, so no event of
  // generation 2 is expected.
  m_->SoftInvalidate();
  m_->SoftInvalidate();
  latch_.Release();
  AwaitReady(waiting);
  auto view = waiting.get();
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_TRUE(view->refreshing) << "kept, but older than the latest usage";
  EXPECT_FALSE(view->cache_hit);
  EXPECT_EQ(view->generation, 1u);
  // The refresh of the current generation starts by itself.
  latch_.AwaitStarted(2);
  auto served = m_->Get(Context::Background(), Request());
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->cache_hit && served->refreshing);
  latch_.Release();
  auto updated = AwaitEvents(kSettingsOverviewUpdatedEvent, 2);
  EXPECT_EQ(updated[0].payload["refreshing"], true);
  EXPECT_EQ(updated[1].payload["refreshing"], false);
  // The refresh runs for the generation current when it starts, so 2 is skipped.
  EXPECT_EQ(updated[1].payload["generation"], 3);
}

TEST_F(Manager, ASoftInvalidationStopsARefreshButNotAForcedJob) {
  Make();
  latch_.Release();
  ASSERT_TRUE(m_->Get(Context::Background(), Request()));
  // Waiting for the first job's event fixes its place at index 0, so updated[1] below is the
  // forced job's.
  AwaitEvents(kSettingsOverviewUpdatedEvent, 1);
  m_->SoftInvalidate();
  ASSERT_TRUE(m_->Get(Context::Background(), Request()));  // starts the refresh
  latch_.AwaitStarted(2);
  m_->SoftInvalidate();  // the refresh ends superseded, silently
  auto forced = GetAsync(Request("30d", true));
  // The forced job belongs to generation 3. It must be scanning before the next invalidation
  // raises the count to 4, or it would be made for 4 and come out fresh.
  latch_.AwaitStarted(3);
  m_->SoftInvalidate();  // the forced job runs on
  latch_.Release();
  AwaitReady(forced);
  auto view = forced.get();
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_FALSE(view->cache_hit);
  // The forced result is stored although generation 4 has begun, hence marked as refreshing and
  // announced under 3.
  EXPECT_TRUE(view->refreshing);
  auto updated = AwaitEvents(kSettingsOverviewUpdatedEvent, 2);
  EXPECT_EQ(updated[1].payload["generation"], 3);
  EXPECT_EQ(updated[1].payload["refreshing"], true);
  // Generation 2 was the stopped refresh: neither a progress nor a completion event may carry it.
  for (const auto& e : Events())
    EXPECT_NE(e.payload["generation"], 2) << "the superseded refresh sent " << e.name;
}

// Tabs flushing their usage faster than a scan lasts still get an overview.
TEST_F(Manager, ASteadyStreamOfSoftInvalidationsStillGivesAnOverview) {
  std::atomic<bool> stop{false};
  std::atomic<int> flushes{0};
  ScanScript slow;
  // Each scan lasts 50 ms and, while the flusher runs, sees at least one flush.
  slow.during = [&] {
    int seen = flushes;
    std::this_thread::sleep_for(50ms);
    while (!stop && flushes == seen) std::this_thread::sleep_for(1ms);
  };
  SetScript(slow);
  Make();
  latch_.Open();
  std::thread flusher([&] {
    while (!stop) {
      m_->SoftInvalidate();
      ++flushes;
      std::this_thread::sleep_for(10ms);
    }
  });
  auto first = m_->Get(Context::Background(), Request());
  // The flusher is stopped and joined before the first ASSERT, because a failing ASSERT returns
  // from the test and destroying a joinable std::thread terminates the process.
  stop = true;
  flusher.join();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->refreshing);
  // Without invalidations the refresh lands, and the next answer is fresh.
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 100) << "no fresh overview";
    auto view = m_->Get(Context::Background(), Request());
    ASSERT_TRUE(view);
    if (!view->refreshing) break;
    // Round i waits for i + 2 completions: round 0 for the first computation and one refresh,
    // round 1 for one more. The bound of 100 rounds turns a refresh that never lands into a
    // failure.
    AwaitEvents(kSettingsOverviewUpdatedEvent, static_cast<size_t>(i) + 2);
  }
}

// Fills the slot table to kSettingsOverviewMaxSlots with running jobs, since a slot can be evicted
// once it is idle but not while a job runs in it.
TEST_F(Manager, SixtyFourBusySlotsRefuseANewKeyAndAnIdleOneIsEvicted) {
  ScanScript s;
  s.keep_environment = true;  // each scan finds its own day still current
  SetScript(s);
  Make();
  std::vector<std::future<Result<SettingsOverviewView>>> waiting;
  for (int i = 0; i < 64; ++i) {
    // These strings run from 2026-01-100 to 2026-01-163. They need not be real dates: the date
    // goes into the key, so 64 distinct strings give 64 slots.
    SetCivilDate("2026-01-" + std::to_string(100 + i));
    waiting.push_back(GetAsync(Request()));
    // The scan's start shows that the request has captured its date. Changing the date earlier
    // could give two requests the same key and leave a slot free.
    latch_.AwaitStarted(i + 1);
  }
  SetCivilDate("2027-01-01");
  auto refused = m_->Get(Context::Background(), Request());
  ASSERT_FALSE(refused);
  // The request is refused at once instead of waiting for a slot to come free.
  EXPECT_TRUE(refused.error().Is(kErrSettingsOverviewSourceLimit));
  // One slot goes idle with an entry: it makes room.
  latch_.Release();
  AwaitEvents(kSettingsOverviewUpdatedEvent, 1);
  SetCivilDate("2027-01-01");
  auto admitted = GetAsync(Request());
  // The refused request started no scan, so the admitted one is number 65.
  latch_.AwaitStarted(65);
  latch_.Open();
  AwaitReady(admitted);
  EXPECT_TRUE(admitted.get());
  for (auto& f : waiting) EXPECT_TRUE(f.get());
}

TEST_F(Manager, NestedHardInvalidationsReleaseRequestsAfterTheLastEnd) {
  Make();
  latch_.Open();
  ASSERT_TRUE(m_->Get(Context::Background(), Request()));
  // Two overlapping invalidations form one run: the fence opens when both have ended, and the
  // generation rises from 1 to 2, not to 3.
  auto end1 = m_->BeginHardInvalidation();
  auto end2 = m_->BeginHardInvalidation();
  auto waiting = GetAsync(Request());
  end1();
  end1();  // the same end again changes nothing
  // The timeout is the expected outcome: end1 was called twice, but counts once, so end2 still
  // holds the fence.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "released by the first of two ends";
  end2();
  AwaitReady(waiting);
  auto view = waiting.get();
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->cache_hit) << "the entry was dropped";
  EXPECT_EQ(view->generation, 2u) << "only the first of a run raises the generation";
  EXPECT_EQ(latch_.Started(), 2);
}

TEST_F(Manager, AHardInvalidationDuringAScanDropsItsResult) {
  Make();
  auto waiting = GetAsync(Request());
  latch_.AwaitStarted(1);
  // The scan already runs under generation 1 when the fence closes. A soft invalidation would keep
  // its result as stale; a hard one discards it, and the same Get call computes again under
  // generation 2.
  auto end = m_->BeginHardInvalidation();
  end();
  latch_.Open();
  AwaitReady(waiting);
  auto view = waiting.get();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->generation, 2u) << "started over after the fence";
  EXPECT_FALSE(view->refreshing);
}

TEST_F(Manager, ProgressComesEveryQuarterThousandThenTheSuccessPair) {
  ScanScript s;
  s.records = 1000;
  SetScript(s);
  Make();
  latch_.Open();
  ASSERT_TRUE(m_->Get(Context::Background(), Request()));
  // Events can follow the answer, so the snapshot is taken once the completion event, the last of
  // the six, has arrived.
  AwaitEvents(kSettingsOverviewUpdatedEvent, 1);
  std::vector<EmittedEvent> events = Events();
  // 1000 records at a step of 250 give progress at 250, 500, 750 and 1000, then a closing progress
  // event and the completion event. The count 1000 thus appears twice, first with done false, then
  // with done true.
  ASSERT_EQ(events.size(), 6u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i].name, kSettingsOverviewProgressEvent);
    // Comparing the dumped text checks the whole payload, so an added or missing field fails as
    // well.
    EXPECT_EQ(events[i].payload.dump(), Json({{"requestKey", "ov1:30d:day:all"},
                                              {"generation", 1},
                                              {"processedRecords", 250 * (i + 1)},
                                              {"done", false},
                                              {"updated", false}})
                                            .dump());
  }
  EXPECT_EQ(events[4].payload.dump(), Json({{"requestKey", "ov1:30d:day:all"},
                                            {"generation", 1},
                                            {"processedRecords", 1000},
                                            {"done", true},
                                            {"updated", true}})
                                          .dump());
  EXPECT_EQ(events[5].name, kSettingsOverviewUpdatedEvent);
  EXPECT_EQ(events[5].payload["cacheHit"], false);
}

TEST_F(Manager, AValueWithoutItsTimeGetsTheCompletionTime) {
  ScanScript s;
  s.generated_at = 0;
  SetScript(s);
  Make();
  latch_.Open();
  auto view = m_->Get(Context::Background(), Request());
  ASSERT_TRUE(view);
  // The scan left the time at 0, so the manager fills in its own clock's reading, 5000 in this
  // fixture.
  EXPECT_EQ(view->generated_at, 5000);
}

TEST_F(Manager, FailuresReachTheCallerAsFixedCodes) {
  Make();
  latch_.Open();
  ScanScript failing;
  failing.fail = true;
  SetScript(failing);
  auto failed = m_->Get(Context::Background(), Request());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "settings_overview_unavailable") << "the scan's own error stays inside";
  // A failed job still closes its progress, with done true and updated false, so a listener is not
  // left with an open count.
  auto progress = AwaitEvents(kSettingsOverviewProgressEvent, 1);
  EXPECT_EQ(progress.back().payload["done"], true);
  EXPECT_EQ(progress.back().payload["updated"], false);

  ScanScript throwing;
  // An exception from the scan has to be caught inside the job's task and reported under the same
  // code as a returned error.
  throwing.throws = true;
  SetScript(throwing);
  auto thrown = m_->Get(Context::Background(), Request());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Text(), "settings_overview_unavailable");
  EXPECT_EQ(AwaitEvents(kSettingsOverviewProgressEvent, 2).size(), 2u);

  // A refresh that fails leaves the stale entry served.
  SetScript({});
  ASSERT_TRUE(m_->Get(Context::Background(), Request()));
  SetScript(failing);
  m_->SoftInvalidate();
  ASSERT_TRUE(m_->Get(Context::Background(), Request()));
  // The four progress events are the failed scan, the throwing scan, the successful one and the
  // failed refresh, so waiting for the fourth means the refresh is over.
  AwaitEvents(kSettingsOverviewProgressEvent, 4);
  auto still = m_->Get(Context::Background(), Request());
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->cache_hit);

  {
    std::lock_guard lock(mu_);
    // The environment is captured before there is a key, slot or job, so this failure takes
    // another path to the same code.
    capture_fails_ = true;
  }
  auto uncaptured = m_->Get(Context::Background(), Request("90d"));
  ASSERT_FALSE(uncaptured);
  EXPECT_EQ(uncaptured.error().Text(), "settings_overview_unavailable");
}

TEST_F(Manager, AnEnvironmentThatChangedDuringTheScanStartsTheRequestOver) {
  ScanScript s;
  // The first scan moves the date on, so its result no longer matches the environment. The second
  // sets the same date again, which changes nothing, so the request ends after one restart.
  s.during = [this] { SetCivilDate("2026-12-20"); };
  SetScript(s);
  Make();
  latch_.Open();
  auto view = m_->Get(Context::Background(), Request());
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(latch_.Started(), 2) << "the first result belonged to yesterday";
  // One completion event for two scans: the discarded result is not announced.
  EXPECT_EQ(AwaitEvents(kSettingsOverviewUpdatedEvent, 1).size(), 1u);
}

TEST_F(Manager, AnEmitterThatFailsOrThrowsIsIgnored) {
  SettingsOverviewManagerDeps deps = Deps();
  // Covers both ways an emitter can fail: it throws on the completion event and returns an error
  // on the others.
  deps.emit = [](const Context&, std::string_view name, const Json&) -> Error {
    if (name == kSettingsOverviewUpdatedEvent) throw std::runtime_error("window gone");
    return Error::New("no window");
  };
  m_ = std::make_unique<SettingsOverviewManager>(deps);
  latch_.Open();
  ASSERT_TRUE(m_->Get(Context::Background(), Request()));
  // A second request shows that the manager still answers after the emitter threw.
  ASSERT_TRUE(m_->Get(Context::Background(), Request()));
}

TEST_F(Manager, AnEndedCallerStopsWaitingWhileTheJobGoesOnForOthers) {
  Make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto mine = GetAsync(Request(), ctx);
  auto other = GetAsync(Request());
  // Both requests must be waiting on the job before the cancel, otherwise the first could end
  // without having joined it.
  AwaitWaiting(2);
  cancel();
  AwaitReady(mine);
  auto gone = mine.get();
  ASSERT_FALSE(gone);
  // The caller sees its own context's error, not one of the manager's codes.
  EXPECT_TRUE(gone.error().Is(kErrCanceled));
  latch_.Release();
  AwaitReady(other);
  EXPECT_TRUE(other.get());
  EXPECT_EQ(latch_.Started(), 1);
}

TEST_F(Manager, ShutdownEndsEveryWaitAndReturnsAfterEveryTask) {
  ScanScript s;
  // The scan stays on the latch even after its context is cancelled, which keeps a task alive
  // while Shutdown waits for it.
  s.hold_after_cancel = true;
  std::atomic<bool> shut{false};
  // Starts as true so that the check at the end also fails if the scan never gets past the latch.
  std::atomic<bool> shut_when_scan_returned{true};
  s.after_latch = [&] { shut_when_scan_returned = shut.load(); };
  SetScript(s);
  Make();
  auto on_job = GetAsync(Request());
  latch_.AwaitStarted(1);
  AwaitWaiting(1);
  // With the fence closed, the 90d request has no job to wait on, so shutdown has to end both
  // kinds of wait.
  auto end = m_->BeginHardInvalidation();
  auto on_fence = GetAsync(Request("90d"));
  // Shutdown blocks until the held scan returns, so it needs a thread of its own while the test
  // looks at the state in between.
  std::thread stopper([&] {
    m_->Shutdown();
    shut = true;
  });
  // Both callers get their answer while the scan is still held: ending the waits does not depend
  // on the tasks ending.
  AwaitReady(on_job);
  AwaitReady(on_fence);
  EXPECT_EQ(on_job.get().error().Text(), "settings_overview_closed");
  EXPECT_EQ(on_fence.get().error().Text(), "settings_overview_closed");
  EXPECT_FALSE(shut) << "returned while a scan still ran";
  latch_.Release();
  stopper.join();
  EXPECT_FALSE(shut_when_scan_returned) << "Shutdown returned before the job's task";
  m_->Shutdown();  // later calls return at once
  end();           // an end after shutdown does nothing
  m_->BeginHardInvalidation()();
  m_->SoftInvalidate();
  auto after = m_->Get(Context::Background(), Request());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "settings_overview_closed");
  for (const auto& e : Events()) EXPECT_NE(e.name, kSettingsOverviewUpdatedEvent) << "sent after shutdown";
}

}  // namespace
}  // namespace kestrune::desktop::overview
